/*
 * Turns the calling thread's OpenSSL error queue into an Error, reading the oldest entry first
 * because the clearing that follows discards the rest.
 */
#include "openssl_util.h"

#include <openssl/err.h>

namespace pandrel::crypto::detail {

Error take_openssl_error(ErrorKind kind, std::string_view what) {
  std::string message(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return Error{kind, std::move(message)};
}

}  // namespace pandrel::crypto::detail
