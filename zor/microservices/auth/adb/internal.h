#pragma once
// Pieces shared by the store's source files.
#include <string>
#include <string_view>

#include "platform/sql/value.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/shared/zlog/zlog.h"

namespace adb::detail {

// An error entry of module AUTH with the operation given.
inline zlog::LogFields AuthLog(zlog::Zlogop op, const gofmt::error& err = nullptr) {
  return zlog::LogFields{zlog::mod::AUTH, op, err};
}

// A text argument: every text column of the store is VARCHAR on SQL
// Server, whose index a lookup seeks only with VARCHAR text.
inline sql::Value Varchar(std::string text) { return sql::Value::Varchar(std::move(text)); }

}  // namespace adb::detail
