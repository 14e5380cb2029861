/*
 * Builds canned replies of the platform's tool API, as JSON or raw-byte Reply values for a
 * ChatServer, on top of json_reply; the image reply carries its bytes through a base64 encoder of
 * its own.
 */
#include "fakes/platform.hpp"

namespace kestrune::fakes {

using json::Json;

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each whole group of three bytes becomes four characters; the loop stops while one or two bytes
  // remain, e.g. 4 bytes: one group, then i = 3 and a rest of 1.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // A rest of 1 gives two characters and "==", a rest of 2 gives three characters and "=", so the
  // output length is always a multiple of 4.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Reply search_reply(const Json& results) {
  return json_reply({{"results", results}});
}

Reply image_b64_reply(const std::string& bytes, const Json& extra) {
  Json body = {{"data", Json::array({{{"b64_json", base64(bytes)}}})}};
  // The keys of extra are merged into the top level after data is set.
  body.update(extra);
  return json_reply(body);
}

Reply image_url_reply(const std::string& url, const Json& extra) {
  Json body = {{"data", Json::array({{{"url", url}}})}};
  body.update(extra);
  return json_reply(body);
}

Reply bytes_reply(const std::string& bytes, const std::string& content_type) {
  Reply r;
  r.content_type = content_type;
  r.pieces.push_back(bytes);
  return r;
}

Reply speech_reply(const std::string& bytes, const std::string& content_type,
                   const std::optional<std::string>& billed) {
  Reply r = bytes_reply(bytes, content_type);
  // The header is added whenever billed has a value, even an empty one.
  if (billed) r.headers.push_back({"X-Ulvo-Billed-Rub", *billed});
  return r;
}

Reply video_job_reply(const Json& id) {
  return json_reply({{"id", id}, {"status", "queued"}});
}

Reply video_status_reply(const Json& status, const Json& extra) {
  Json body = Json::object();
  if (!status.is_null()) body["status"] = status;
  body.update(extra);
  return json_reply(body);
}

Reply platform_error(int status, const std::string& code, const std::string& message) {
  Json error = Json::object();
  // With both code and message empty, the body is {"error":{}}.
  if (!code.empty()) error["code"] = code;
  if (!message.empty()) error["message"] = message;
  return json_reply({{"error", error}}, status);
}

}  // namespace kestrune::fakes
