/*
 * Converts tunnel messages and their chat kind to keyed JSON objects and back. A message hands its
 * chat to the chat's own coding, which in turn hands the value under the chosen key to one of two
 * small payload types. A failure at any depth is thrown and carries the path to the bad value.
 * Reading and writing name their keys separately, so a key changed on one side must change on the
 * other.
 */
#include "core/warp_tunnel_message_coding.h"

#include <optional>
#include <string>

namespace pandrel::coding {

namespace {

// The payload of "direct": any object, whose contents say nothing.
struct DirectPayload {
  // The object is read only for its type check: {"direct":true} must fail even though nothing
  // inside is used.
  static DirectPayload decode(const JSONValueReader& reader) {
    (void)reader.readObject();
    return {};
  }
  void encode(JSONValueWriter& writer) const { (void)writer.writeObject(); }
};

// The payload of "group": an object with the group's optional "name".
struct GroupPayload {
  std::optional<std::string> name;

  static GroupPayload decode(const JSONValueReader& reader) {
    return {reader.readObject().decodeIfPresent<std::string>("name")};
  }
  // The object is opened before the name is considered, so an unnamed group still writes {} as its
  // value.
  void encode(JSONValueWriter& writer) const {
    JSONObjectWriter object = writer.writeObject();
    object.encodeIfPresent("name", name);
  }
};

}  // namespace

warp::WarpTunnelChat JSONCoding<warp::WarpTunnelChat>::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  const bool direct = object.contains("direct");
  // The two answers are equal when neither key is present or both are, so one comparison rejects
  // both cases. Presence alone counts here: {"direct":null} passes and then fails in the payload,
  // at the deeper path.
  if (direct == object.contains("group")) {
    throw JSONDecodingError(JSONDecodingErrorKind::typeMismatch, reader.codingPath(),
                            "Invalid number of keys found, expected one.");
  }
  if (direct) {
    (void)object.decode<DirectPayload>("direct");
    return warp::WarpTunnelChat::direct();
  }
  return warp::WarpTunnelChat::group(object.decode<GroupPayload>("group").name);
}

void JSONCoding<warp::WarpTunnelChat>::encode(JSONValueWriter& writer, const warp::WarpTunnelChat& chat) {
  JSONObjectWriter object = writer.writeObject();
  if (chat.isGroup()) {
    object.encode("group", GroupPayload{chat.name()});
  } else {
    object.encode("direct", DirectPayload{});
  }
}

warp::WarpTunnelMessage JSONCoding<warp::WarpTunnelMessage>::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  // Braced initialisation reads the keys in field order, so the first bad key is the one reported.
  return warp::WarpTunnelMessage{
      object.decode<std::string>("id"),
      object.decode<std::string>("text"),
      object.decode<bool>("isOutgoing"),
      object.decodeIfPresent<std::string>("senderDisplayName"),
      object.decodeIfPresent<std::string>("senderKey"),
      object.decodeIfPresent<warp::WarpTunnelChat>("chat"),
  };
}

void JSONCoding<warp::WarpTunnelMessage>::encode(JSONValueWriter& writer, const warp::WarpTunnelMessage& message) {
  JSONObjectWriter object = writer.writeObject();
  object.encode("id", message.id);
  object.encode("text", message.text);
  object.encode("isOutgoing", message.isOutgoing);
  object.encodeIfPresent("senderDisplayName", message.senderDisplayName);
  object.encodeIfPresent("senderKey", message.senderKey);
  object.encodeIfPresent("chat", message.chat);
}

}  // namespace pandrel::coding
