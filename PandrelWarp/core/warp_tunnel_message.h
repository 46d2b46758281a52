// The record that carries one message into the warp gallery, and the kind of conversation it was
// written in. Plain values: copyable, compared and hashed field by field. Their JSON form, a stored
// format (the onboarding deck file), is in core/warp_tunnel_message_coding.h, on the program's keyed
// JSON coding.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::warp {

// The conversation kind: `direct` (one to one) or `group`, with the group's name when it has one.
class WarpTunnelChat {
 public:
  enum class Kind { direct, group };

  static WarpTunnelChat direct() { return WarpTunnelChat(Kind::direct, std::nullopt); }
  static WarpTunnelChat group(std::optional<std::string> name) { return WarpTunnelChat(Kind::group, std::move(name)); }

  Kind kind() const { return kind_; }
  bool isGroup() const { return kind_ == Kind::group; }
  // The group's name; always none for `direct`.
  const std::optional<std::string>& name() const { return name_; }

  friend bool operator==(const WarpTunnelChat&, const WarpTunnelChat&) = default;

 private:
  WarpTunnelChat(Kind kind, std::optional<std::string> name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::optional<std::string> name_;
};

// One message of the tunnel; `id` is its identity (the texture cache and the fair selection key by
// it). Equality compares all six fields.
struct WarpTunnelMessage {
  std::string id;
  std::string text;
  bool isOutgoing = false;
  std::optional<std::string> senderDisplayName;
  std::optional<std::string> senderKey;
  std::optional<WarpTunnelChat> chat;

  friend bool operator==(const WarpTunnelMessage&, const WarpTunnelMessage&) = default;

  // Whether a tile may show who sent the message: always in a group; otherwise (direct, or no chat
  // known) when a display name or else a sender key is present and not empty.
  bool showsSenderMeta() const;

  // The messages whose text is not empty once leading and trailing whitespace and newlines are
  // removed; they are returned unchanged (untrimmed) and in the order given.
  static std::vector<WarpTunnelMessage> nonBlank(const std::vector<WarpTunnelMessage>& messages);
};

}  // namespace pandrel::warp

template <>
struct std::hash<pandrel::warp::WarpTunnelChat> {
  std::size_t operator()(const pandrel::warp::WarpTunnelChat& chat) const noexcept;
};

template <>
struct std::hash<pandrel::warp::WarpTunnelMessage> {
  std::size_t operator()(const pandrel::warp::WarpTunnelMessage& message) const noexcept;
};
