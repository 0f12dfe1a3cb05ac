#pragma once
// Coded errors: the one way the system reports a failure that a user may see.
//
// Errors travel as gofmt::error, a shared handle to an immutable value whose
// text is Error(); a null handle is "no error". Three kinds travel in it:
//   - ErrorT, the coded error: a code from the closed list below, a message for
//     developers and the lower-level errors it wraps. It is the only
//     implementation of CodedError, and New hands it out as a pyxerr::Error.
//   - plain errors (gofmt::NewError, gofmt::Errorf): a bare text;
//   - DriverError: a failure reported by a driver or by the OS, with its native
//     numeric code (errno, a database or directory result code).
// A receiver recognises a coded error with AsError (or HasCode); plain and
// driver errors are passed up unchanged and never answer to it.
//
// Naming in C++: the coded-error interface cannot be a class called Error
// with a member Error() (that would be a constructor), so the interface class is
// CodedError and pyxerr::Error is the handle that carries it. The text operation
// keeps its name Error() on every error kind, as gofmt::ErrorIface declares it.
//
//   pyxerr::Error e = pyxerr::New(pyxerr::ErrConfigReadFailed, "Invalid ZK details", cause);
//   gofmt::error err = e;                       // travels as an ordinary error
//   if (pyxerr::HasCode(err, pyxerr::ErrNoSuchEntry)) ...
//   if (auto coded = pyxerr::AsError(err)) status = coded->Code().GetHTTPError();
//
// Errors are never changed once built, so they are shared between threads
// without a lock.
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/record.h"

namespace pyxerr {

// An error code, compared as an exact, case-sensitive text.
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  ErrorCodeT(std::string code) : code_(std::move(code)) {}  // NOLINT(google-explicit-constructor)
  ErrorCodeT(const char* code) : code_(code) {}             // NOLINT(google-explicit-constructor)
  ErrorCodeT(std::string_view code) : code_(code) {}        // NOLINT(google-explicit-constructor)

  // The code itself.
  const std::string& String() const { return code_; }
  // The HTTP status that a REST answer of this code carries: 400, 401, 403,
  // 429, 503, or 500 for every other code (the empty one included).
  int GetHTTPError() const;

  friend bool operator==(const ErrorCodeT& a, const ErrorCodeT& b) = default;

 private:
  std::string code_;
};

// The error body of a REST answer; all three keys are always written.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
};
GO_RECORD(RestErrorT, (Code, "code"), (Message, "message"), (Detail, "detail"))

class CodedError;
// A coded error as it is handed out by New; convertible to gofmt::error.
using Error = std::shared_ptr<const CodedError>;

// The coded-error interface. Its operations: AppendMessage, Code, Error (the
// text, from gofmt::ErrorIface), Message, PopulateRestError, String.
class CodedError : public gofmt::ErrorIface {
 public:
  // A new error with the same code and wrapped errors, and the message
  // "<added> <-> <old message>", where added is format applied to the values.
  template <class... A>
  pyxerr::Error AppendMessage(std::string_view format, const A&... values) const {
    return AppendText(gofmt::Sprintf(format, values...));
  }
  virtual ErrorCodeT Code() const = 0;
  // The developer message, without code and wrapped errors.
  virtual std::string Message() const = 0;
  // Code; the code's user message; the message and, when the wrapped errors
  // have any text, ", " and their texts run together.
  virtual void PopulateRestError(RestErrorT& rest) const = 0;
  // The same text as Error().
  std::string String() const { return Error(); }

 protected:
  // AppendMessage with its text already formatted.
  virtual pyxerr::Error AppendText(std::string added) const = 0;
};

// The coded error value: code, message and wrapped errors, in this order.
class ErrorT final : public CodedError {
 public:
  // Absent (null) wrapped errors are left out.
  ErrorT(ErrorCodeT code, std::string message, std::vector<gofmt::error> orig_errs);

  // "<code>: <message>", then ", " and the texts of the wrapped errors run
  // together when these are not empty.
  std::string Error() const override;
  ErrorCodeT Code() const override { return code_; }
  std::string Message() const override { return message_; }
  void PopulateRestError(RestErrorT& rest) const override;

 protected:
  pyxerr::Error AppendText(std::string added) const override;

 private:
  std::string JoinedOrigTexts() const;

  const ErrorCodeT code_;
  const std::string message_;
  const std::vector<gofmt::error> orig_errs_;
};

// A new coded error with the given wrapped errors in order; absent ones are
// skipped. The message is kept as passed. Never fails.
Error NewList(ErrorCodeT code, std::string message, std::vector<gofmt::error> wrapped);

template <class... E>
Error New(ErrorCodeT code, std::string message, const E&... wrapped) {
  return NewList(std::move(code), std::move(message), std::vector<gofmt::error>{gofmt::error(wrapped)...});
}

// err as a coded error, or null when it is none or of another kind.
Error AsError(const gofmt::error& err);

// True when err is a coded error with exactly this code.
bool HasCode(const gofmt::error& err, const ErrorCodeT& code);

// A coded err gets the formatted text in front of its message (AppendMessage);
// no error or any other kind gives a new "ErrUndefined" error whose message is
// the formatted text alone (the other error is not kept).
Error AppendMsgInErrorText(const gofmt::error& err, std::string added);

template <class... A>
Error AppendMsgInError(const gofmt::error& err, std::string_view format, const A&... values) {
  return AppendMsgInErrorText(err, gofmt::Sprintf(format, values...));
}

// An error that a peer service reported; the REST frame answers it with the
// peer's status and text. No type of this system implements it.
class PeerServiceError : public gofmt::ErrorIface {
 public:
  virtual int GetHTTPError() const = 0;
  virtual std::string PeerError() const = 0;
};

// A failure reported by a driver or by the OS, passed up unchanged. The text
// is the driver's own; the native code lets callers tell failures apart
// (an errno, a database error number, a directory result code). The SQL
// layer's own kind is sql::DatabaseError.
class DriverError final : public gofmt::ErrorIface {
 public:
  DriverError(std::string source, long long native_code, std::string text)
      : source_(std::move(source)), native_code_(native_code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  // Who reported it: "os", or the driver's name.
  const std::string& Source() const { return source_; }
  long long NativeCode() const { return native_code_; }

 private:
  const std::string source_;
  const long long native_code_;
  const std::string text_;
};

gofmt::error NewDriverError(std::string source, long long native_code, std::string text);

// An OS failure of an operation on a path, with the text the system prints:
// "open /etc/x: no such file or directory". Source "os", code errnum.
gofmt::error NewOsError(std::string_view op, std::string_view path, int errnum);

// Reads a file that a request or a stored setting names: only a regular file
// of at most 1 MiB, without ever waiting on it (safefile::ReadRegularFile).
// Another kind of file or a larger one is refused with ErrInvalidInput
// "open <path>: not a regular file" (or "larger than 1048576 bytes"); a
// failing system call is NewOsError("open", path, errnum).
gofmt::error ReadNamedFile(const std::string& path, std::string* out);

// err as a driver error, or null when it is none or of another kind.
std::shared_ptr<const DriverError> AsDriverError(const gofmt::error& err);

// ---- codes -------------------------------------------------------------------
// Codes with a user message (PopulateRestError).
inline constexpr const char ErrAccessDenied[] = "ErrAccessDenied";
inline constexpr const char ErrAddingAgentFailed[] = "ErrAddingAgentFailed";
inline constexpr const char ErrAddingChunkFailed[] = "ErrAddingChunkFailed";
inline constexpr const char ErrAgentFailedRequest[] = "ErrAgentFailedRequest";
inline constexpr const char ErrAgentModificationNotAllowed[] = "ErrAgentModificationNotAllowed";
inline constexpr const char ErrAgentResponseError[] = "ErrAgentResponseError";
inline constexpr const char ErrAgentResponseInvalidFormat[] = "ErrAgentResponseInvalidFormat";
inline constexpr const char ErrClAccountInUse[] = "ErrClAccountInUse";
inline constexpr const char ErrClTierInUse[] = "ErrClTierInUse";
inline constexpr const char ErrCollectionCreationFailed[] = "ErrCollectionCreationFailed";
inline constexpr const char ErrCollectionTierCreationFailed[] = "ErrCollectionTierCreationFailed";
inline constexpr const char ErrCollectionTierInUse[] = "ErrCollectionTierInUse";
inline constexpr const char ErrConfigNotFound[] = "ErrConfigNotFound";
inline constexpr const char ErrConfigReadFailed[] = "ErrConfigReadFailed";
inline constexpr const char ErrConfigWriteFailed[] = "ErrConfigWriteFailed";
inline constexpr const char ErrContactingAgentFailed[] = "ErrContactingAgentFailed";
inline constexpr const char ErrContactingDashAgentFailed[] = "ErrContactingDashAgentFailed";
inline constexpr const char ErrContactingAuthService[] = "ErrContactingAuthService";
inline constexpr const char ErrContactingPolicyService[] = "ErrContactingPolicyService";
inline constexpr const char ErrConatactingCollectorService[] = "ErrConatactingCollectorService";
inline constexpr const char ErrContactingDashboardService[] = "ErrContactingDashboardService";
inline constexpr const char ErrConnectingZORService[] = "ErrConnectingZORService";
inline constexpr const char ErrDBAccessFailed[] = "ErrDBAccessFailed";
inline constexpr const char ErrDBCorrupted[] = "ErrDBCorrupted";
inline constexpr const char ErrDBUpdateFailed[] = "ErrDBUpdateFailed";
inline constexpr const char ErrDuplicateAgent[] = "ErrDuplicateAgent";
inline constexpr const char ErrDuplicateClAccount[] = "ErrDuplicateClAccount";
inline constexpr const char ErrDuplicateClTier[] = "ErrDuplicateClTier";
inline constexpr const char ErrDuplicateCollection[] = "ErrDuplicateCollection";
inline constexpr const char ErrDuplicatePolicy[] = "ErrDuplicatePolicy";
inline constexpr const char ErrESAccessFailed[] = "ErrESAccessFailed";
inline constexpr const char ErrESInitFailed[] = "ErrESInitFailed";
inline constexpr const char ErrESPerformQueryFailed[] = "ErrESPerformQueryFailed";
inline constexpr const char ErrESUpdateFailed[] = "ErrESUpdateFailed";
inline constexpr const char ErrIncorrectClAccount[] = "ErrIncorrectClAccount";
inline constexpr const char ErrInitDBFailed[] = "ErrInitDBFailed";
inline constexpr const char ErrInputError[] = "ErrInputError";
inline constexpr const char ErrInternalError[] = "ErrInternalError";
inline constexpr const char ErrInvalidAgeRule[] = "ErrInvalidAgeRule";
inline constexpr const char ErrInvalidBucketName[] = "ErrInvalidBucketName";
inline constexpr const char ErrCloudServerNotReachable[] = "ErrCloudServerNotReachable";
inline constexpr const char ErrInvalidCred[] = "ErrInvalidCred";
inline constexpr const char ErrReloginRequired[] = "ErrReloginRequired";
inline constexpr const char ErrInvalidDN[] = "ErrInvalidDN";
inline constexpr const char ErrInvalidFileNameRule[] = "ErrInvalidFileNameRule";
inline constexpr const char ErrInvalidFileSizeRule[] = "ErrInvalidFileSizeRule";
inline constexpr const char ErrInvalidGroup[] = "ErrInvalidGroup";
inline constexpr const char ErrInvalidInput[] = "ErrInvalidInput";
inline constexpr const char ErrInvalidInputFormat[] = "ErrInvalidInputFormat";
inline constexpr const char ErrInvalidPathRule[] = "ErrInvalidPathRule";
inline constexpr const char ErrInvalidPolicyFormat[] = "ErrInvalidPolicyFormat";
inline constexpr const char ErrInvalidRoleType[] = "ErrInvalidRoleType";
inline constexpr const char ErrDuplicateRole[] = "ErrDuplicateRole";
inline constexpr const char ErrInvalidRuleOperation[] = "ErrInvalidRuleOperation";
inline constexpr const char ErrInvalidRuleType[] = "ErrInvalidRuleType";
inline constexpr const char ErrInvalidSchedule[] = "ErrInvalidSchedule";
inline constexpr const char ErrInvalidScheduleFrequency[] = "ErrInvalidScheduleFrequency";
inline constexpr const char ErrInvalidUser[] = "ErrInvalidUser";
inline constexpr const char ErrProxyUserNotConfigured[] = "ErrProxyUserNotConfigured";
inline constexpr const char ErrMarshallingFailed[] = "ErrMarshallingFailed";
inline constexpr const char ErrNoRunningJobs[] = "ErrNoRunningJobs";
inline constexpr const char ErrNoSuchEntry[] = "ErrNoSuchEntry";
inline constexpr const char ErrPolicyInUse[] = "ErrPolicyInUse";
inline constexpr const char ErrReadingAgentPort[] = "ErrReadingAgentPort";
inline constexpr const char ErrReadingLogLevel[] = "ErrReadingLogLevel";
inline constexpr const char ErrReadingRestResponse[] = "ErrReadingRestResponse";
inline constexpr const char ErrReadingServiceResponse[] = "ErrReadingServiceResponse";
inline constexpr const char ErrTokenExpired[] = "ErrTokenExpired";
inline constexpr const char ErrUnableToCreateNewRequest[] = "ErrUnableToCreateNewRequest";
inline constexpr const char ErrUndefined[] = "ErrUndefined";
inline constexpr const char ErrUnknown[] = "ErrUnknown";
inline constexpr const char ErrUnknownAgent[] = "ErrUnknownAgent";
inline constexpr const char ErrUnknownClAccount[] = "ErrUnknownClAccount";
inline constexpr const char ErrUnknownClTier[] = "ErrUnknownClTier";
inline constexpr const char ErrUnknownCollection[] = "ErrUnknownCollection";
inline constexpr const char ErrUnknownPolicy[] = "ErrUnknownPolicy";
inline constexpr const char ErrUnknownRunInfo[] = "ErrUnknownRunInfo";
inline constexpr const char ErrUnknownVolume[] = "ErrUnknownVolume";
inline constexpr const char ErrUnmarshallingFailed[] = "ErrUnmarshallingFailed";
inline constexpr const char ErrUnsupportedAgentCapability[] = "ErrUnsupportedAgentCapability";
inline constexpr const char ErrUplAgentFailedToGetHostName[] = "ErrUplAgentFailedToGetHostName";
inline constexpr const char ErrUplAgentIncorrectJobData[] = "ErrUplAgentIncorrectJobData";
inline constexpr const char ErrUplAgentIncorrectPolicyData[] = "ErrUplAgentIncorrectPolicyData";
inline constexpr const char ErrUplAgentJsonMarshalError[] = "ErrUplAgentJsonMarshalError";
inline constexpr const char ErrUplAgentPoolNameFindFailed[] = "ErrUplAgentPoolNameFindFailed";
inline constexpr const char ErrUplAgentPrimaryVolNotSpecified[] = "ErrUplAgentPrimaryVolNotSpecified";
inline constexpr const char ErrUplAgentSecNameAndSuffixNotSpecified[] = "ErrUplAgentSecNameAndSuffixNotSpecified";
inline constexpr const char ErrUplAgentSendToCIFSFailed[] = "ErrUplAgentSendToCIFSFailed";
inline constexpr const char ErrUplAgentServerNotSpecified[] = "ErrUplAgentServerNotSpecified";
inline constexpr const char ErrUplAgentTierDeletionFailed[] = "ErrUplAgentTierDeletionFailed";
inline constexpr const char ErrUplAgentTierDoesNotExist[] = "ErrUplAgentTierDoesNotExist";
inline constexpr const char ErrUplAgentVolumeInGXW[] = "ErrUplAgentVolumeInGXW";
inline constexpr const char ErrUplAgentVolumeCreateFailed[] = "ErrUplAgentVolumeCreateFailed";
inline constexpr const char ErrVolumeModificationNotAllowed[] = "ErrVolumeModificationNotAllowed";
inline constexpr const char ErrVolumeNameTooBig[] = "ErrVolumeNameTooBig";
inline constexpr const char ErrWritingAgentPort[] = "ErrWritingAgentPort";
inline constexpr const char ErrWritingLogLevel[] = "ErrWritingLogLevel";
inline constexpr const char ErrEncryptPolicyNotFound[] = "ErrEncryptPolicyNotFound";
inline constexpr const char ErrTelAgentIncorrectJobData[] = "ErrTelAgentIncorrectJobData";
inline constexpr const char ErrContactingTelemetryAgent[] = "ErrContactingTelemetryAgent";
inline constexpr const char ErrOpeningTelConf[] = "ErrOpeningTelConf";
inline constexpr const char ErrTelConfigWriteFailed[] = "ErrTelConfigWriteFailed";
inline constexpr const char ErrTelAgentGuidNotFound[] = "ErrTelAgentGuidNotFound";
inline constexpr const char ErrDashAgentScriptNotFound[] = "ErrDashAgentScriptNotFound";
inline constexpr const char ErrDashAgentFailedToFetchHealth[] = "ErrDashAgentFailedToFetchHealth";
// Codes without a user message of their own.
inline constexpr const char ErrTokenInvalidOrExpired[] = "ErrTokenInvalidOrExpired";
inline constexpr const char ErrCreateFailed[] = "ErrCreateFailed";
inline constexpr const char ErrInitFailed[] = "ErrInitFailed";
inline constexpr const char ErrContactingPolicyFailed[] = "ErrContactingPolicyFailed";
inline constexpr const char ErrObjectCorrupted[] = "ErrObjectCorrupted";
inline constexpr const char ErrS3ConnectionFailed[] = "ErrS3ConnectionFailed";

}  // namespace pyxerr
