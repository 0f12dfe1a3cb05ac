#pragma once
// Pieces of the key package shared by its source files.
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/zlog/zlog.h"

namespace zcrypt::detail {

// The refusal to wrap when no data key is in memory, logged as a failed wrap:
// ErrInternalError "Failed to encrypt".
gofmt::error NoDataKeyToWrap();

// The content of a file, "" when it is missing or unreadable.
std::string ReadFileOrEmpty(const std::string& path);

// Replaces a key or credentials file whole (new files 0600); the OS error of
// the failing step.
gofmt::error ReplaceFile(const std::string& path, std::string_view data);

// The credentials file content after storing name=value: every line that
// begins with name is replaced; without one the line is appended on a line
// of its own; an empty file becomes the line and a line feed.
std::string RewriteCredLines(std::string_view old, std::string_view name, std::string_view value);

// Reads the credentials file (missing or unreadable counts as empty), stores
// name=value in it as RewriteCredLines does and replaces the file whole.
gofmt::error StoreCredInFile(const std::string& path, std::string_view name, std::string_view value);

// EncryptGCM whose value holds no line feed, so that it keeps to one line of
// the credentials file: a value with one is made again with a fresh nonce.
gofmt::Result<std::string> EncryptForLine(std::string_view plaintext, std::string_view key);

// An error entry of module ENCRYPT, operation CRYPT, whose one value is err.
void LogCryptError(const gofmt::error& err, std::source_location where = std::source_location::current());

}  // namespace zcrypt::detail
