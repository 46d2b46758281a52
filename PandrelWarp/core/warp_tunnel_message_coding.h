// The JSON form of the tunnel message and of its chat kind, on the program's keyed JSON coding
// (core/json_coding.h). It is a stored format: the onboarding deck file holds lists of messages in
// it, so every key below is fixed.
//
// A message is an object with "id", "text" and "isOutgoing" (required: missing, null or another
// JSON type fails) and "senderDisplayName", "senderKey" and "chat" (optional: missing or null give
// none, another JSON type fails). Other keys are ignored. Writing emits the keys in that order and
// leaves an absent optional out; it never writes null.
//
// A chat is an object with exactly one of the keys "direct" and "group", whose value is an object:
// {"direct":{}}, {"group":{"name":"Family"}}, {"group":{}} for a group without a name. Other keys
// are ignored; no recognised key, or both, fail as a type mismatch at the chat's path with "Invalid
// number of keys found, expected one."
#pragma once

#include "core/json_coding.h"
#include "core/warp_tunnel_message.h"

namespace pandrel::coding {

template <>
struct JSONCoding<warp::WarpTunnelChat> {
  static warp::WarpTunnelChat decode(const JSONValueReader& reader);
  static void encode(JSONValueWriter& writer, const warp::WarpTunnelChat& chat);
};

template <>
struct JSONCoding<warp::WarpTunnelMessage> {
  static warp::WarpTunnelMessage decode(const JSONValueReader& reader);
  static void encode(JSONValueWriter& writer, const warp::WarpTunnelMessage& message);
};

}  // namespace pandrel::coding
