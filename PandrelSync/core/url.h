#pragma once

// URL: an absolute or relative URL reference split into its components (RFC 3986), as the
// service layer's link readers and the server configuration need them. Nothing is resolved or
// normalised: components keep the text as written, percent-escapes included; the accessors that
// say so decode them.
//
// parse() accepts only well-formed references: ASCII characters of the URL grammar, "%" followed
// by two hexadecimal digits, a scheme of a letter then letters, digits, "+", "-" or ".", a port of
// digits. Anything else (spaces, non-ASCII text, a stray "%") is no URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pandrel::core {

struct URLQueryItem {
  std::string name;                  // percent-decoded
  std::optional<std::string> value;  // percent-decoded; none when the item has no "="
  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

class URL {
 public:
  static std::optional<URL> parse(std::string_view text);

  // The whole text as given to parse().
  const std::string& absoluteString() const { return text_; }

  const std::optional<std::string>& scheme() const { return scheme_; }  // as written
  // The host as written, without brackets for an IP literal; none when there is no authority or
  // its host is empty.
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::string& path() const { return path_; }                       // percent-encoded
  const std::optional<std::string>& query() const { return query_; }      // percent-encoded, without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // percent-encoded, without "#"

  // The path's components, percent-decoded: "/" first for an absolute path, then each non-empty
  // segment ("/p/ab%20c/" gives "/", "p", "ab c").
  std::vector<std::string> pathComponents() const;
  // The query split at "&", each item at its first "=", names and values percent-decoded ("+"
  // stays "+"); none without a query, empty for an empty query.
  std::optional<std::vector<URLQueryItem>> queryItems() const;
  // The fragment with its percent-escapes decoded; none without one or when its escapes do not
  // decode to UTF-8.
  std::optional<std::string> decodedFragment() const;

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::optional<std::string> scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Decodes "%HH" escapes; nullopt for a malformed escape or a result that is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// Lower-cases ASCII letters.
std::string asciiLowercase(std::string_view text);

// True for a host on this machine: "localhost" (any case), an IPv4 address in 127.0.0.0/8 in
// dotted decimal, or the IPv6 loopback address (as URL::host() gives it, without brackets).
bool isLoopbackHost(std::string_view host);

// True when credentials may be sent to `url`: https to any host, plain http only to a loopback
// host (a stand-in service on this machine). Any other scheme, or no host, is false.
bool isSecureOrLoopback(const URL& url);

}  // namespace pandrel::core
