#pragma once
// What tests read of an error that may be coded. For test binaries only.
//
//   EXPECT_EQ(pyxerr::ErrNoSuchEntry, pyxerr::testing::Code(err));
//   EXPECT_THAT(err, pyxerr::testing::IsCoded(pyxerr::ErrInvalidInput, "Invalid input"));
#include <gmock/gmock.h>

#include <string>

#include "platform/gofmt/error.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace pyxerr::testing {

// What Code and Message give for a plain or driver error, and for none.
inline constexpr char kNotCoded[] = "<not coded>";

// The code of a coded error, else kNotCoded.
inline std::string Code(const gofmt::error& err) {
  auto coded = pyxerr::AsError(err);
  return coded ? coded->Code().String() : kNotCoded;
}

// The message of a coded error, else kNotCoded.
inline std::string Message(const gofmt::error& err) {
  auto coded = pyxerr::AsError(err);
  return coded ? coded->Message() : kNotCoded;
}

// The code of a coded error, else the error's text ("<nil>" for none): for a
// step that either codes its failure or passes a lower one up unchanged.
inline std::string CodeOrText(const gofmt::error& err) {
  auto coded = pyxerr::AsError(err);
  return coded ? coded->Code().String() : gofmt::ErrorText(err);
}

// Matches a coded error of exactly this code and message; a mismatch shows the
// error's whole text.
MATCHER_P2(IsCoded, code, message,
           std::string(negation ? "isn't" : "is") + " a coded error " + std::string(code) + " with the message \"" +
               std::string(message) + "\"") {
  auto coded = pyxerr::AsError(arg);
  if (!coded) {
    *result_listener << "not coded: " << gofmt::ErrorText(arg);
    return false;
  }
  *result_listener << "whose text is " << coded->Error();
  return coded->Code().String() == std::string(code) && coded->Message() == std::string(message);
}

}  // namespace pyxerr::testing
