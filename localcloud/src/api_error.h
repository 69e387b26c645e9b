#pragma once

#include <stdexcept>
#include <string>

namespace localcloud {

// An error answered to the client. Each front (tables, accounts, storage) renders it in the
// shape its part of the published client reads.
struct ApiError : std::runtime_error {
  ApiError(int status, std::string code, const std::string& message, std::string details = {},
           std::string hint = {})
      : std::runtime_error(message),
        message(message),
        status(status),
        code(std::move(code)),
        details(std::move(details)),
        hint(std::move(hint)) {}
  // The whole text: what() ends at a NUL byte, which a message quoting a request may hold.
  std::string message;
  int status;
  std::string code;
  std::string details;
  std::string hint;
};

}  // namespace localcloud
