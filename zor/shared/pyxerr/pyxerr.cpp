/*
 * Maps error codes to a user message and an HTTP status, and builds the error objects that carry
 * them. A coded error holds a code, an internal message and the errors that caused it. Error()
 * joins these into one text, while PopulateRestError splits them into the fields of a REST answer
 * and adds the fixed user message. Failures that come with a native number, such as an errno,
 * become driver errors instead. Errors are shared as pointers to const, so adding text makes a new
 * object, and the As functions find the concrete type again by a dynamic cast.
 */
#include "zor/shared/pyxerr/pyxerr.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "platform/exec/exec.h"
#include "platform/safefile/safefile.h"

namespace pyxerr {

namespace {

// The user message for a code that has no row in the table below.
const char kUnknownUserMessage[] = "Unknown internal error occurred";

// Built on first use and only read afterwards.
const std::unordered_map<std::string, std::string>& UserMessages() {
  // Initialization of a local static runs once even when several threads arrive together, so
  // readers need no lock. A code belongs here once, since the map keeps a single row per key; two
  // codes may share a text, as ErrUndefined and ErrUnknown do. A row here does not give the code
  // an HTTP status: GetHTTPError has its own table.
  static const std::unordered_map<std::string, std::string> table{
      {ErrAccessDenied, "Access denied"},
      {ErrAddingAgentFailed, "An error occurred while adding a new agent"},
      {ErrAddingChunkFailed, "An error occurred while adding the chunk information to database"},
      {ErrAgentFailedRequest, "Agent failed to process the request"},
      {ErrAgentModificationNotAllowed, "Unable to modify the agent for the existing tier"},
      {ErrAgentResponseError, "An error occurred while reading the response from the agent"},
      {ErrAgentResponseInvalidFormat, "Agent responded with invalid data format"},
      {ErrClAccountInUse, "Unable to perform the operation because the cloud account is already in use."},
      {ErrClTierInUse, "Unable to perform the operation because the cloud tier is already in use"},
      {ErrCollectionCreationFailed, "Unable to create collection"},
      {ErrCollectionTierCreationFailed, "Unable to create collection tier"},
      {ErrCollectionTierInUse, "Collection tier is already in use"},
      {ErrConfigNotFound, "Unable to find the configuration information in config store"},
      {ErrConfigReadFailed, "An error occurred while reading the configuration"},
      {ErrConfigWriteFailed, "An error occured while writing the configuration into config store"},
      {ErrContactingAgentFailed, "An error occurred when contacting the agent"},
      {ErrContactingDashAgentFailed, "An error occurred when contacting the dashboard agent"},
      {ErrContactingAuthService, "An error occured while contacting the authentication service"},
      {ErrContactingPolicyService, "An error occured while contacting the policy service"},
      {ErrConatactingCollectorService, "An error occured while contacting the collector service"},
      {ErrContactingDashboardService, "An error occured while contacting the dashboard service"},
      {ErrConnectingZORService, "Unable to connect to ZOR server"},
      {ErrDBAccessFailed, "An unknown error occurred while accessing the database"},
      {ErrDBCorrupted, "The database is either corrupt or incompatible data is stored in the database"},
      {ErrDBUpdateFailed, "An error occurred while updating the database"},
      {ErrDuplicateAgent, "Agent is already registered to ZOR"},
      {ErrDuplicateClAccount, "Unable to register the cloud account because the cloud account name already exists"},
      {ErrDuplicateClTier, "A cloud tier with same agent name and volume name already exists"},
      {ErrDuplicateCollection, "The collection name already exists"},
      {ErrDuplicatePolicy, "A policy with this name already exists"},
      {ErrESAccessFailed, "An unknown error occurred while accessing the elasticsearch"},
      {ErrESInitFailed, "An error occurred during initialization of elasticsearch"},
      {ErrESPerformQueryFailed, "An unknown error occurred while querying the elasticsearch"},
      {ErrESUpdateFailed, "An error occurred while updating the elasticsearch"},
      {ErrIncorrectClAccount, "Enter the valid cloud account URI"},
      {ErrInitDBFailed, "An error occurred during initialization of database"},
      {ErrInputError, "An error occurred while reading the input request"},
      {ErrInternalError, "An internal error occurred"},
      {ErrInvalidAgeRule, "Age rule in policy is invalid"},
      {ErrInvalidBucketName, "Specify a valid bucket name for the cloud account selected"},
      {ErrCloudServerNotReachable, "Unable to contact Cloud server"},
      {ErrInvalidCred, "Invalid credentials"},
      {ErrReloginRequired, "Unable to find valid LDAP connection for the admin, relogin required."},
      {ErrInvalidDN, "Invalid DN"},
      {ErrInvalidFileNameRule, "File name rule in policy is invalid"},
      {ErrInvalidFileSizeRule, "File size rule in policy is invalid"},
      {ErrInvalidGroup, "Invalid group"},
      {ErrInvalidInput, "Input data is invalid"},
      {ErrInvalidInputFormat, "Input data format is invalid"},
      {ErrInvalidPathRule, "File path rule in policy is invalid"},
      {ErrInvalidPolicyFormat, "The policy encoded format is invalid."},
      {ErrInvalidRoleType, "Role type is invalid"},
      {ErrDuplicateRole, "The role name already exists"},
      {ErrInvalidRuleOperation, "Requested policy rule is invalid"},
      {ErrInvalidRuleType, "Rule type provided in policy is invalid"},
      {ErrInvalidSchedule, "Cloud tier scheduled date or time is invalid"},
      {ErrInvalidScheduleFrequency, "Cloud tier scheduled frequency is invalid"},
      {ErrInvalidUser, "Invalid user"},
      {ErrProxyUserNotConfigured, "Proxy user is not configured."},
      {ErrMarshallingFailed, "An error occured while marshalling the data"},
      {ErrNoRunningJobs, "Unable to find the running jobs for a tier"},
      {ErrNoSuchEntry, "The specified name or id does not exist"},
      {ErrPolicyInUse, "Unable to delete the policy because the policy is already in use"},
      {ErrReadingAgentPort, "An error occured while reading the agent port from the ZooKeeper"},
      {ErrReadingLogLevel, "An error occured while reading the log level from the ZooKeeper"},
      {ErrReadingRestResponse, "An error occured while reading the rest response"},
      {ErrReadingServiceResponse, "An error occured while reading the response from the service"},
      {ErrTokenExpired, "Token is invalid or expired"},
      {ErrUnableToCreateNewRequest, "Unable to create a new http request"},
      {ErrUndefined, "An unknown error occurred"},
      {ErrUnknown, "An unknown error occurred"},
      {ErrUnknownAgent, "Agent is not registered to ZOR"},
      {ErrUnknownClAccount, "Cloud account information is not available to ZOR"},
      {ErrUnknownClTier, "Cloud tier information is not available to ZOR"},
      {ErrUnknownCollection, "Requested collection not found"},
      {ErrUnknownPolicy, "Policy information is not available to ZOR"},
      {ErrUnknownRunInfo, "Unable to obtain the run history information"},
      {ErrUnknownVolume, "Volume not found"},
      {ErrUnmarshallingFailed, "An error occurred while unmarshalling the data"},
      {ErrUnsupportedAgentCapability, "Failed"},
      {ErrUplAgentFailedToGetHostName, "Unable to obtain the QIV server name"},
      {ErrUplAgentIncorrectJobData, "Unable to find the volume mount path because of incorrect data"},
      {ErrUplAgentIncorrectPolicyData, "Unable to unmarshal the policy data because of incorrect data"},
      {ErrUplAgentJsonMarshalError, "Unable to marshal the output json data"},
      {ErrUplAgentPoolNameFindFailed, "Unable to locate a primary volume pool"},
      {ErrUplAgentPrimaryVolNotSpecified, "Specify the primary volume name"},
      {ErrUplAgentSecNameAndSuffixNotSpecified,
       "Specify either a secondary volume name or suffix for the tier creation"},
      {ErrUplAgentSendToCIFSFailed, "Unable to send tier creation information to CIFS"},
      {ErrUplAgentServerNotSpecified, "Specify the server name"},
      {ErrUplAgentTierDeletionFailed, "Unable to delete the tier"},
      {ErrUplAgentTierDoesNotExist, "Unable to locate the tier"},
      {ErrUplAgentVolumeInGXW, "Volume is already part of a GXW configuration"},
      {ErrUplAgentVolumeCreateFailed, "Unable to create a secondary volume during tier creation"},
      {ErrVolumeModificationNotAllowed, "Unable to modify the volume for the existing tier"},
      {ErrVolumeNameTooBig, "The volume name is too long"},
      {ErrWritingAgentPort, "An error occured while writing the agent port to ZooKeeper"},
      {ErrWritingLogLevel, "An error occured while writing the log level to the ZooKeeper"},
      {ErrEncryptPolicyNotFound, "Unable to enable encryption, Encryption Policy is not configured"},
      {ErrTelAgentIncorrectJobData, "Unable to find the OptIn information because of incorrect data"},
      {ErrContactingTelemetryAgent, "An error occured while contacting the telemetry agent"},
      {ErrOpeningTelConf, "Unable to Open telemetry.json"},
      {ErrTelConfigWriteFailed, "An error occured while writing the configuration into telemetry.json"},
      {ErrTelAgentGuidNotFound, "Error occured while reading or generating telemetry agent guid"},
      {ErrDashAgentScriptNotFound, "Dashboard script not found"},
      {ErrDashAgentFailedToFetchHealth, "Error while fetching service health"},
  };
  return table;
}

// Looks up the fixed text for a code and falls back to the unknown message, so a new code without
// a row still gives the user a sentence.
const std::string& UserMessage(const ErrorCodeT& code) {
  // Static because the function returns a reference, which would dangle if it named a local
  // string.
  static const std::string unknown(kUnknownUserMessage);
  const auto& table = UserMessages();
  auto it = table.find(code.String());
  return it == table.end() ? unknown : it->second;
}

}  // namespace

// Finds the status by the code's text and answers 500 for a code without a row. For example
// ErrInvalidUser gives 403 and ErrDBAccessFailed 429, while ErrInternalError is not listed and so
// gives 500. A new code that should blame the request rather than the server needs a row here as
// well as a user message.
int ErrorCodeT::GetHTTPError() const {
  static const std::unordered_map<std::string, int> statuses{
      {ErrInputError, 400},         {ErrInvalidInput, 400},          {ErrInvalidRoleType, 400},
      {ErrMarshallingFailed, 400},  {ErrInvalidInputFormat, 400},    {ErrUnmarshallingFailed, 400},
      {ErrAccessDenied, 401},       {ErrTokenInvalidOrExpired, 401}, {ErrInvalidDN, 403},
      {ErrInvalidUser, 403},        {ErrDBAccessFailed, 429},        {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429}, {ErrObjectCorrupted, 503},
  };
  auto it = statuses.find(code_);
  return it == statuses.end() ? 500 : it->second;
}

// Keeps the causes in their order but drops null ones, so {null, a, null, b} is held as {a, b}.
// The functions that walk orig_errs_ rely on this and call through each pointer without a check.
// The filter reads nothing but the parameter, so it does not depend on the other members being
// set.
ErrorT::ErrorT(ErrorCodeT code, std::string message, std::vector<gofmt::error> orig_errs)
    : code_(std::move(code)), message_(std::move(message)), orig_errs_([&] {
        std::vector<gofmt::error> kept;
        kept.reserve(orig_errs.size());
        for (auto& e : orig_errs) {
          // Moving is fine here: the parameter is this constructor's own copy of the list.
          if (e) kept.push_back(std::move(e));
        }
        return kept;
      }()) {}

// Puts the causes' texts one after another with no separator, so "a" and "b" give "ab". The result
// is empty when there are no causes or when their texts are all empty.
std::string ErrorT::JoinedOrigTexts() const {
  std::string joined;
  for (const auto& e : orig_errs_) joined += e->Error();
  return joined;
}

// Builds "code: message", followed by ", " and the causes' texts if there are any. With code X,
// message "read failed" and one cause "timeout" the result is "X: read failed, timeout".
std::string ErrorT::Error() const {
  std::string text = code_.String() + ": " + message_;
  const std::string joined = JoinedOrigTexts();
  // Tests the joined text and not the list, so causes with empty texts leave no trailing comma.
  if (!joined.empty()) text += ", " + joined;
  return text;
}

// Sets three fields of rest. Message is the fixed text for the code, so the wording given when the
// error was made does not appear there but in Detail, together with the causes. The code is left
// out of Detail because it has a field of its own.
void ErrorT::PopulateRestError(RestErrorT& rest) const {
  rest.Code = code_.String();
  rest.Message = UserMessage(code_);
  const std::string joined = JoinedOrigTexts();
  rest.Detail = joined.empty() ? message_ : message_ + ", " + joined;
}

// Returns a new error with the same code and causes and leaves this one as it was, since other
// holders may share it. The added text goes in front: "loading tier" added to "open failed" gives
// "loading tier <-> open failed". After repeated calls the latest addition therefore comes first
// and the original message last.
pyxerr::Error ErrorT::AppendText(std::string added) const {
  return std::make_shared<const ErrorT>(code_, added + " <-> " + message_, orig_errs_);
}

// The list may contain null entries, which the constructor drops, so a caller can pass on results
// without sorting out the successes first.
Error NewList(ErrorCodeT code, std::string message, std::vector<gofmt::error> wrapped) {
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(wrapped));
}

// Gives the coded view of err, sharing ownership with it, or null when err is null or of another
// type. Only err itself is examined, not the causes it wraps.
Error AsError(const gofmt::error& err) { return std::dynamic_pointer_cast<const CodedError>(err); }

// False for null and for errors without a code. The test of coded has to stand before the
// comparison, which would otherwise go through a null pointer. A code carried by a wrapped cause
// does not count.
bool HasCode(const gofmt::error& err, const ErrorCodeT& code) {
  const auto coded = AsError(err);
  return coded && coded->Code() == code;
}

// A coded error keeps its code and gets the text added. Any other err, null included, gives a new
// ErrUndefined error made from the added text alone, so the result must not be taken as a sign
// that err was set.
Error AppendMsgInErrorText(const gofmt::error& err, std::string added) {
  // The text is passed as an argument and not as the format, so a percent sign in it is not read
  // as a directive.
  if (const auto coded = AsError(err)) return coded->AppendMessage("%s", added);
  return New(ErrUndefined, std::move(added));
}

// Keeps the native number next to the text, so that code which gets the error back through
// AsDriverError need not parse the text for it.
gofmt::error NewDriverError(std::string source, long long native_code, std::string text) {
  return std::make_shared<const DriverError>(std::move(source), native_code, std::move(text));
}

// Builds "op path: reason", so op "open" and path "/a/b" give "open /a/b: " and then the text for
// errnum. The number comes as a parameter and is not read from errno here, because building the
// string may allocate and change errno. It is also kept as the native code, under the source "os".
gofmt::error NewOsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += exec::ErrnoText(errnum);
  return NewDriverError("os", errnum, std::move(text));
}

// Returns null on success, with the content in out. The two kinds of failure get different types:
// one from the system becomes a driver error with its errno, while a file that the reader refused
// becomes a coded ErrInvalidInput, which GetHTTPError maps to 400.
gofmt::error ReadNamedFile(const std::string& path, std::string* out) {
  safefile::ReadFailure f;
  if (safefile::ReadRegularFile(path, safefile::kMaxNamedFileBytes, out, &f)) return nullptr;
  // No refusal means that the system call failed, and then errnum holds the reason.
  if (f.refusal == safefile::ReadRefusal::kNone) return NewOsError("open", path, f.errnum);
  // The same limit goes to the read and to the text, so a change of one has to be made in the
  // other.
  return New(ErrInvalidInput, "open " + path + ": " + safefile::RefusalText(f, safefile::kMaxNamedFileBytes));
}

// Null when err is null or not a driver error. As with AsError, a driver error wrapped as a cause
// inside a coded one is not found.
std::shared_ptr<const DriverError> AsDriverError(const gofmt::error& err) {
  return std::dynamic_pointer_cast<const DriverError>(err);
}

}  // namespace pyxerr
