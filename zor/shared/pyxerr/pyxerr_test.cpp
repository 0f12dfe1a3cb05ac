/*
 * Pins the observable contract of coded errors: for a given code and wrapped errors, which text,
 * REST body and HTTP status come out, and which kinds of error are recognised as coded. The tests
 * build errors with New, NewDriverError or NewOsError, then compare the results with literal
 * strings and numbers, so a changed word, separator or status makes a case fail. One table of
 * codes and user messages serves both the message test and the status test, and a small helper
 * turns an error into its REST body. The tests change no shared state and can run in any order.
 */
#include "zor/shared/pyxerr/pyxerr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"

namespace pyxerr {
namespace {

// Gives the REST body as a value, so that a test can read one field of it in a single expression.
// The handle must not be null, because it is dereferenced without a check.
RestErrorT Rest(const Error& e) {
  RestErrorT r;
  e->PopulateRestError(r);
  return r;
}

// The user-message table, as the product documents it.
const std::vector<std::pair<std::string, std::string>> kUserMessages = {
    {"ErrAccessDenied", "Access denied"},
    {"ErrAddingAgentFailed", "An error occurred while adding a new agent"},
    {"ErrAddingChunkFailed", "An error occurred while adding the chunk information to database"},
    {"ErrAgentFailedRequest", "Agent failed to process the request"},
    {"ErrAgentModificationNotAllowed", "Unable to modify the agent for the existing tier"},
    {"ErrAgentResponseError", "An error occurred while reading the response from the agent"},
    {"ErrAgentResponseInvalidFormat", "Agent responded with invalid data format"},
    {"ErrClAccountInUse", "Unable to perform the operation because the cloud account is already in use."},
    {"ErrClTierInUse", "Unable to perform the operation because the cloud tier is already in use"},
    {"ErrCollectionCreationFailed", "Unable to create collection"},
    {"ErrCollectionTierCreationFailed", "Unable to create collection tier"},
    {"ErrCollectionTierInUse", "Collection tier is already in use"},
    {"ErrConfigNotFound", "Unable to find the configuration information in config store"},
    {"ErrConfigReadFailed", "An error occurred while reading the configuration"},
    {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store"},
    {"ErrContactingAgentFailed", "An error occurred when contacting the agent"},
    {"ErrContactingDashAgentFailed", "An error occurred when contacting the dashboard agent"},
    {"ErrContactingAuthService", "An error occured while contacting the authentication service"},
    {"ErrContactingPolicyService", "An error occured while contacting the policy service"},
    {"ErrConatactingCollectorService", "An error occured while contacting the collector service"},
    {"ErrContactingDashboardService", "An error occured while contacting the dashboard service"},
    {"ErrConnectingZORService", "Unable to connect to ZOR server"},
    {"ErrDBAccessFailed", "An unknown error occurred while accessing the database"},
    {"ErrDBCorrupted", "The database is either corrupt or incompatible data is stored in the database"},
    {"ErrDBUpdateFailed", "An error occurred while updating the database"},
    {"ErrDuplicateAgent", "Agent is already registered to ZOR"},
    {"ErrDuplicateClAccount", "Unable to register the cloud account because the cloud account name already exists"},
    {"ErrDuplicateClTier", "A cloud tier with same agent name and volume name already exists"},
    {"ErrDuplicateCollection", "The collection name already exists"},
    {"ErrDuplicatePolicy", "A policy with this name already exists"},
    {"ErrESAccessFailed", "An unknown error occurred while accessing the elasticsearch"},
    {"ErrESInitFailed", "An error occurred during initialization of elasticsearch"},
    {"ErrESPerformQueryFailed", "An unknown error occurred while querying the elasticsearch"},
    {"ErrESUpdateFailed", "An error occurred while updating the elasticsearch"},
    {"ErrIncorrectClAccount", "Enter the valid cloud account URI"},
    {"ErrInitDBFailed", "An error occurred during initialization of database"},
    {"ErrInputError", "An error occurred while reading the input request"},
    {"ErrInternalError", "An internal error occurred"},
    {"ErrInvalidAgeRule", "Age rule in policy is invalid"},
    {"ErrInvalidBucketName", "Specify a valid bucket name for the cloud account selected"},
    {"ErrCloudServerNotReachable", "Unable to contact Cloud server"},
    {"ErrInvalidCred", "Invalid credentials"},
    {"ErrReloginRequired", "Unable to find valid LDAP connection for the admin, relogin required."},
    {"ErrInvalidDN", "Invalid DN"},
    {"ErrInvalidFileNameRule", "File name rule in policy is invalid"},
    {"ErrInvalidFileSizeRule", "File size rule in policy is invalid"},
    {"ErrInvalidGroup", "Invalid group"},
    {"ErrInvalidInput", "Input data is invalid"},
    {"ErrInvalidInputFormat", "Input data format is invalid"},
    {"ErrInvalidPathRule", "File path rule in policy is invalid"},
    {"ErrInvalidPolicyFormat", "The policy encoded format is invalid."},
    {"ErrInvalidRoleType", "Role type is invalid"},
    {"ErrDuplicateRole", "The role name already exists"},
    {"ErrInvalidRuleOperation", "Requested policy rule is invalid"},
    {"ErrInvalidRuleType", "Rule type provided in policy is invalid"},
    {"ErrInvalidSchedule", "Cloud tier scheduled date or time is invalid"},
    {"ErrInvalidScheduleFrequency", "Cloud tier scheduled frequency is invalid"},
    {"ErrInvalidUser", "Invalid user"},
    {"ErrProxyUserNotConfigured", "Proxy user is not configured."},
    {"ErrMarshallingFailed", "An error occured while marshalling the data"},
    {"ErrNoRunningJobs", "Unable to find the running jobs for a tier"},
    {"ErrNoSuchEntry", "The specified name or id does not exist"},
    {"ErrPolicyInUse", "Unable to delete the policy because the policy is already in use"},
    {"ErrReadingAgentPort", "An error occured while reading the agent port from the ZooKeeper"},
    {"ErrReadingLogLevel", "An error occured while reading the log level from the ZooKeeper"},
    {"ErrReadingRestResponse", "An error occured while reading the rest response"},
    {"ErrReadingServiceResponse", "An error occured while reading the response from the service"},
    {"ErrTokenExpired", "Token is invalid or expired"},
    {"ErrUnableToCreateNewRequest", "Unable to create a new http request"},
    {"ErrUndefined", "An unknown error occurred"},
    {"ErrUnknown", "An unknown error occurred"},
    {"ErrUnknownAgent", "Agent is not registered to ZOR"},
    {"ErrUnknownClAccount", "Cloud account information is not available to ZOR"},
    {"ErrUnknownClTier", "Cloud tier information is not available to ZOR"},
    {"ErrUnknownCollection", "Requested collection not found"},
    {"ErrUnknownPolicy", "Policy information is not available to ZOR"},
    {"ErrUnknownRunInfo", "Unable to obtain the run history information"},
    {"ErrUnknownVolume", "Volume not found"},
    {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data"},
    {"ErrUnsupportedAgentCapability", "Failed"},
    {"ErrUplAgentFailedToGetHostName", "Unable to obtain the QIV server name"},
    {"ErrUplAgentIncorrectJobData", "Unable to find the volume mount path because of incorrect data"},
    {"ErrUplAgentIncorrectPolicyData", "Unable to unmarshal the policy data because of incorrect data"},
    {"ErrUplAgentJsonMarshalError", "Unable to marshal the output json data"},
    {"ErrUplAgentPoolNameFindFailed", "Unable to locate a primary volume pool"},
    {"ErrUplAgentPrimaryVolNotSpecified", "Specify the primary volume name"},
    {"ErrUplAgentSecNameAndSuffixNotSpecified",
     "Specify either a secondary volume name or suffix for the tier creation"},
    {"ErrUplAgentSendToCIFSFailed", "Unable to send tier creation information to CIFS"},
    {"ErrUplAgentServerNotSpecified", "Specify the server name"},
    {"ErrUplAgentTierDeletionFailed", "Unable to delete the tier"},
    {"ErrUplAgentTierDoesNotExist", "Unable to locate the tier"},
    {"ErrUplAgentVolumeInGXW", "Volume is already part of a GXW configuration"},
    {"ErrUplAgentVolumeCreateFailed", "Unable to create a secondary volume during tier creation"},
    {"ErrVolumeModificationNotAllowed", "Unable to modify the volume for the existing tier"},
    {"ErrVolumeNameTooBig", "The volume name is too long"},
    {"ErrWritingAgentPort", "An error occured while writing the agent port to ZooKeeper"},
    {"ErrWritingLogLevel", "An error occured while writing the log level to the ZooKeeper"},
    {"ErrEncryptPolicyNotFound", "Unable to enable encryption, Encryption Policy is not configured"},
    {"ErrTelAgentIncorrectJobData", "Unable to find the OptIn information because of incorrect data"},
    {"ErrContactingTelemetryAgent", "An error occured while contacting the telemetry agent"},
    {"ErrOpeningTelConf", "Unable to Open telemetry.json"},
    {"ErrTelConfigWriteFailed", "An error occured while writing the configuration into telemetry.json"},
    {"ErrTelAgentGuidNotFound", "Error occured while reading or generating telemetry agent guid"},
    {"ErrDashAgentScriptNotFound", "Dashboard script not found"},
    {"ErrDashAgentFailedToFetchHealth", "Error while fetching service health"},
};

// Builds an error from each row's code text and reads its REST body back, so a row passes only if
// the code comes out unchanged and the message matches to the letter, spelling and final full
// stops included.
TEST(UserMessage, EveryCodeOfTheTable) {
  // The loop below can only check rows that exist, so the size is pinned first to catch a dropped
  // row. A new code with a user message needs a row here and a higher number.
  ASSERT_EQ(kUserMessages.size(), 105u);
  for (const auto& [code, message] : kUserMessages) {
    const RestErrorT r = Rest(New(code, "m"));
    EXPECT_EQ(r.Code, code);
    EXPECT_EQ(r.Message, message) << code;
  }
}

// A code without a user message still gets a usable REST body, with one fixed fallback text. This
// holds for declared codes that have no row as well as for texts that are no declared code.
TEST(UserMessage, CodesWithoutARow) {
  // The lower-case "errinvalidinput" is in the list because ErrInvalidInput does have a message:
  // it must get the fallback, which shows that the lookup respects case.
  for (const char* code : {ErrTokenInvalidOrExpired, ErrCreateFailed, ErrInitFailed, ErrContactingPolicyFailed,
                           ErrObjectCorrupted, ErrS3ConnectionFailed, "", "errinvalidinput", "ErrNotACode"}) {
    EXPECT_EQ(Rest(New(code, "m")).Message, "Unknown internal error occurred") << code;
  }
}

// Checks the status mapping from two sides: the literal cases fix the status of chosen codes, and
// the count at the end catches a table code that gains or loses a status without being listed
// here.
TEST(HttpStatus, EveryMappedCodeAndOthers) {
  // The last rows are near misses. "ErrInvalidInput " with a trailing space and "ErrAccessDeniedX"
  // with an extra letter both answer 500, so the code is neither trimmed nor matched by its
  // beginning.
  const std::vector<std::pair<std::string, int>> cases = {
      {"ErrInputError", 400},
      {"ErrInvalidInput", 400},
      {"ErrInvalidRoleType", 400},
      {"ErrMarshallingFailed", 400},
      {"ErrInvalidInputFormat", 400},
      {"ErrUnmarshallingFailed", 400},
      {"ErrAccessDenied", 401},
      {"ErrTokenInvalidOrExpired", 401},
      {"ErrInvalidDN", 403},
      {"ErrInvalidUser", 403},
      {"ErrDBAccessFailed", 429},
      {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429},
      {"ErrObjectCorrupted", 503},
      {"ErrTokenExpired", 500},
      {"ErrInternalError", 500},
      {"", 500},
      {"errinvalidinput", 500},
      {"ErrInvalidInput ", 500},
      {"ErrAccessDeniedX", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(ErrorCodeT(code).GetHTTPError(), status) << code;
  // Every code of the table that is not mapped above answers 500.
  int mapped = 0;
  for (const auto& row : kUserMessages) {
    // A status other than 500 serves as the sign of a mapped code. That works because 500 is the
    // default and no code in the mapping is given 500 explicitly.
    if (ErrorCodeT(row.first).GetHTTPError() != 500) ++mapped;
  }
  // The cases above list 14 codes with a status of their own: six with 400, two each with 401 and
  // 403, three with 429 and one with 503. ErrTokenInvalidOrExpired, ErrS3ConnectionFailed and
  // ErrObjectCorrupted are not in the table, which leaves 14 - 3 = 11.
  EXPECT_EQ(mapped, 11);  // the three others of the mapping have no row
}

// The message lookup and the status lookup are independent, and these two similar codes show it:
// ErrTokenExpired has its own message but the default status 500, while ErrTokenInvalidOrExpired
// has status 401 but the fallback message. Swapping one code for the other therefore changes both
// parts of the REST answer.
TEST(UserMessage, TokenCodesAreCrossed) {
  EXPECT_EQ(Rest(New(ErrTokenExpired, "m")).Message, "Token is invalid or expired");
  EXPECT_EQ(ErrorCodeT(ErrTokenExpired).GetHTTPError(), 500);
  EXPECT_EQ(Rest(New(ErrTokenInvalidOrExpired, "m")).Message, "Unknown internal error occurred");
  EXPECT_EQ(ErrorCodeT(ErrTokenInvalidOrExpired).GetHTTPError(), 401);
}

// Covers how wrapped errors enter the full text and the REST detail. The two differ only in the
// leading "<code>: ", so each case states both.
TEST(ErrorText, WrappedErrors) {
  const gofmt::error x = gofmt::NewError("x");
  const gofmt::error y = gofmt::NewError("y");
  // A real error whose text is empty, unlike the null handle below. The null one is left out when
  // the error is built; this one is wrapped but adds no characters, and the result must look the
  // same.
  const gofmt::error empty = gofmt::NewError("");
  const gofmt::error none;
  struct Case {
    const char* name;
    Error err;
    std::string text, detail;
  };
  // With x and y wrapped, the joined texts are "xy", so the detail is "m, xy": the comma stands
  // once, after the message, and nothing separates the wrapped texts. When the joined text is
  // empty the comma goes too, leaving just "m". A coded error inside another contributes its whole
  // text, its code included, so nested codes stay visible in the detail.
  const Case cases[] = {
      {"nothing wrapped", New(ErrConfigReadFailed, "Invalid ZK details"), "ErrConfigReadFailed: Invalid ZK details",
       "Invalid ZK details"},
      {"one", New(ErrConfigReadFailed, "m", x), "ErrConfigReadFailed: m, x", "m, x"},
      {"several, no separator", New(ErrConfigReadFailed, "m", x, y), "ErrConfigReadFailed: m, xy", "m, xy"},
      {"absent ones skipped", New(ErrConfigReadFailed, "m", none, x, nullptr, y), "ErrConfigReadFailed: m, xy",
       "m, xy"},
      {"only an absent one", New(ErrConfigReadFailed, "m", none), "ErrConfigReadFailed: m", "m"},
      {"all texts empty", New(ErrConfigReadFailed, "m", empty, empty), "ErrConfigReadFailed: m", "m"},
      {"coded inside coded", New(ErrInternalError, "outer", New(ErrInvalidInput, "inner", x)),
       "ErrInternalError: outer, ErrInvalidInput: inner, x", "outer, ErrInvalidInput: inner, x"},
      {"empty message", New(ErrUnknown, ""), "ErrUnknown: ", ""},
  };
  // String() is compared with the same expected text as Error(), since the two must not drift
  // apart. The case name is printed on failure to tell which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Error(), c.text) << c.name;
    EXPECT_EQ(c.err->String(), c.text) << c.name;
    EXPECT_EQ(Rest(c.err).Detail, c.detail) << c.name;
  }
  // The message is kept as passed, without code or wrapped errors.
  EXPECT_EQ(New(ErrConfigReadFailed, "m %d", x, y)->Message(), "m %d");
  // The literal code is converted to an ErrorCodeT for this comparison, so it compares text and
  // not pointers.
  EXPECT_EQ(New(ErrConfigReadFailed, "m", x)->Code(), ErrConfigReadFailed);
}

// Errors end up in messages through the formatter, so it must print a coded error the same way
// whether it is held as pyxerr::Error or as the general gofmt::error handle.
TEST(ErrorText, PrintedThroughGofmt) {
  const Error e = New(ErrAccessDenied, "Permission denied", gofmt::NewError("x"));
  const gofmt::error as_plain = e;
  const Error none;
  // The third argument is a null handle, which has to print as "<nil>" and not be dereferenced.
  EXPECT_EQ(gofmt::Sprintf("%v|%s|%v", e, as_plain, none),
            "ErrAccessDenied: Permission denied, x|"
            "ErrAccessDenied: Permission denied, x|<nil>");
  // A code prints as its bare text under both %s and %v, so it can be put in a message without
  // calling String().
  EXPECT_EQ(gofmt::Sprintf("%s %v", e->Code(), ErrorCodeT("ErrX")), "ErrAccessDenied ErrX");
  // The list form puts a space between its items and square brackets around the whole; the comma
  // seen here comes from the error's own text.
  EXPECT_EQ(gofmt::SprintList("Error while reading", e), "[Error while reading ErrAccessDenied: Permission denied, x]");
}

// A client can rely on finding code, message and detail even when they hold nothing, so empty
// fields must not be dropped from the JSON.
TEST(RestError, AllThreeKeysAlwaysWritten) {
  EXPECT_EQ(gojson::Marshal(RestErrorT{}).value(), R"({"code":"","message":"","detail":""})");
  EXPECT_EQ(gojson::Marshal(Rest(New(ErrAccessDenied, "a<b", gofmt::NewError("&")))).value(),
            R"({"code":"ErrAccessDenied","message":"Access denied","detail":"a\u003cb, \u0026"})");
}

// Each call returns a new error and leaves its source as it was, which is what allows handles to
// be shared. The newest text comes first: adding "one" and then "two" to "m" gives "two <-> one
// <-> m".
TEST(AppendMessage, PrependsAndLeavesTheOriginal) {
  const Error m = New(ErrInvalidInput, "m", gofmt::NewError("x"));
  const Error one = m->AppendMessage("one");
  const Error two = one->AppendMessage("two");
  EXPECT_EQ(m->Message(), "m");
  EXPECT_EQ(one->Message(), "one <-> m");
  EXPECT_EQ(two->Message(), "two <-> one <-> m");
  EXPECT_EQ(two->Code(), ErrInvalidInput);
  // The code and the wrapped "x" survive both steps, and "x" still stands once at the end, after
  // the combined message.
  EXPECT_EQ(two->Error(), "ErrInvalidInput: two <-> one <-> m, x");
  // The format is applied to the values first and the result is then joined to the old message:
  // "%s=%d" with "a" and 7 becomes "a=7", giving "a=7 <-> m".
  EXPECT_EQ(m->AppendMessage("%s=%d", "a", 7)->Message(), "a=7 <-> m");
  EXPECT_EQ(m->AppendMessage("%v", gofmt::NewError("e"))->Message(), "e <-> m");
}

// Only a coded input keeps its code, message and wrapped errors. For the other inputs the result
// is a fresh ErrUndefined holding just the added text, so a caller that still needs the driver's
// number must read it before this call.
TEST(AppendMsgInError, ByKindOfError) {
  const Error coded = New(ErrTokenInvalidOrExpired, "m", gofmt::NewError("x"));
  struct Case {
    const char* name;
    gofmt::error in;
    std::string code, text;
  };
  const Case cases[] = {
      {"none", nullptr, "ErrUndefined", "ErrUndefined: a 1 b 2"},
      {"plain, text dropped", gofmt::NewError("plain"), "ErrUndefined", "ErrUndefined: a 1 b 2"},
      {"driver, text dropped", NewDriverError("odbc", 1062, "dup"), "ErrUndefined", "ErrUndefined: a 1 b 2"},
      {"coded", coded, "ErrTokenInvalidOrExpired", "ErrTokenInvalidOrExpired: a 1 b 2 <-> m, x"},
  };
  for (const auto& c : cases) {
    const Error out = AppendMsgInError(c.in, "a %d b %d", 1, 2);
    // Stops the test here if the handle is null, since the next lines dereference it. Even a null
    // input must produce an error.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->Code(), c.code) << c.name;
    EXPECT_EQ(out->Error(), c.text) << c.name;
  }
}

// Recognition goes by the kind of the error object, not by what it prints. Coded and driver errors
// are also kept apart in both directions: neither lookup answers to the other kind.
TEST(Kinds, CodedErrorsAreRecognisedOthersAreNot) {
  const gofmt::error coded = New(ErrNoSuchEntry, "no row");
  // This text is exactly what the coded error above prints, yet HasCode and AsError must both
  // reject it.
  const gofmt::error plain = gofmt::NewError("ErrNoSuchEntry: no row");
  const gofmt::error driver = NewDriverError("odbc", 1062, "Duplicate entry");
  EXPECT_TRUE(HasCode(coded, ErrNoSuchEntry));
  EXPECT_FALSE(HasCode(coded, "errnosuchentry"));
  EXPECT_FALSE(HasCode(plain, ErrNoSuchEntry));
  // No error is a valid input and simply has no code, so callers can test a result without
  // checking it for null first.
  EXPECT_FALSE(HasCode(nullptr, ErrNoSuchEntry));
  EXPECT_FALSE(AsError(plain));
  EXPECT_FALSE(AsError(driver));
  EXPECT_FALSE(AsDriverError(coded));
  // The driver handle must be non-null before its number and source are read below.
  ASSERT_TRUE(AsDriverError(driver));
  EXPECT_EQ(AsDriverError(driver)->NativeCode(), 1062);
  EXPECT_EQ(AsDriverError(driver)->Source(), "odbc");
  EXPECT_EQ(driver->Error(), "Duplicate entry");

  // An OS failure is a driver error with the source "os", so callers read errno through the same
  // NativeCode() as a database number. The text is built as operation, space, path, colon and the
  // system's reason, which is expected in lower case.
  const gofmt::error os = NewOsError("open", "/etc/x", ENOENT);
  EXPECT_EQ(os->Error(), "open /etc/x: no such file or directory");
  EXPECT_EQ(AsDriverError(os)->NativeCode(), ENOENT);
  EXPECT_EQ(AsDriverError(os)->Source(), "os");
}

}  // namespace
}  // namespace pyxerr
