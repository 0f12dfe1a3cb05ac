/*
 * Renders a SQL value as diagnostic text and compares two values, both by switching on or checking
 * the held type before calling the accessor that matches it.
 */
#include "platform/sql/value.h"

#include <cstdio>

namespace sql {

const char* Value::TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "NULL";
    case Type::kInt64:
      return "int64";
    case Type::kUint64:
      return "uint64";
    case Type::kDouble:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kBytes:
      return "bytes";
    case Type::kBool:
      return "bool";
    case Type::kTime:
      return "time";
  }
  return "?";
}

std::string Value::DebugString() const {
  switch (type()) {
    case Type::kNull:
      return "NULL";
    case Type::kInt64:
      return std::to_string(int64());
    case Type::kUint64:
      return std::to_string(uint64());
    case Type::kDouble: {
      char buf[64];
      // Seventeen significant digits keep distinct doubles distinct, so 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", float64());
      return buf;
    }
    case Type::kString: {
      std::string out = varchar_ ? "varchar'" : "'";
      for (char c : string()) {
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case Type::kBytes: {
      static const char* hex = "0123456789abcdef";
      std::string out = "x'";
      // Unsigned, so that bytes from 0x80 up don't give a negative index: 0xa1 yields hex[10] and
      // hex[1], "a1".
      for (unsigned char c : bytes()) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out + "'";
    }
    case Type::kBool:
      return boolean() ? "true" : "false";
    case Type::kTime:
      return "'" + time().Format("2006-01-02 15:04:05.999999999") + "'";
  }
  return "?";
}

bool Value::operator==(const Value& o) const {
  // No numeric conversion: int64 1 differs from uint64 1, and Varchar("a") from plain "a".
  if (type() != o.type() || varchar_ != o.varchar_) return false;
  if (type() == Type::kTime) return time().Equal(o.time());
  // Unlike in SQL, two NULLs are equal here; a NaN still differs from itself.
  return v_ == o.v_;
}

}  // namespace sql
