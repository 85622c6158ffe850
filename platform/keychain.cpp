/*
 * Turns status codes into errors with readable text, falling back from the caller's detail to the
 * status's message to the bare number.
 */
#include "platform/keychain.h"

namespace platform {

std::string keychain_status_message(OSStatus status) {
  using namespace keychain_status;
  switch (status) {
    case kSuccess:
      return "No error.";
    case kIO:
      return "I/O error.";
    case kParam:
      return "One or more parameters passed to a function were not valid.";
    case kAllocate:
      return "Failed to allocate memory.";
    case kUserCanceled:
      return "User canceled the operation.";
    case kNotAvailable:
      return "No keychain is available. You may need to restart your computer.";
    case kReadOnly:
      return "This keychain cannot be modified.";
    case kAuthFailed:
      return "The user name or passphrase you entered is not correct.";
    case kNoSuchKeychain:
      return "The specified keychain could not be found.";
    case kDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kItemNotFound:
      return "The specified item could not be found in the keychain.";
    case kInteractionNotAllowed:
      return "User interaction is not allowed.";
    // Empty, not a generic phrase, because keychain_error tests for it to move on to the number.
    default:
      return {};
  }
}

KeychainError keychain_error(OSStatus status, std::string detail) {
  if (detail.empty()) detail = keychain_status_message(status);
  // Reached only for a code the switch doesn't list: status -1 without detail gives "error code
  // -1", so the message is never empty.
  if (detail.empty()) detail = "error code " + std::to_string(status);
  return {status, std::move(detail)};
}

}  // namespace platform
