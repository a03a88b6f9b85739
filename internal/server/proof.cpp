/*
 * Computes the proof for a challenge, and writes and reads the small JSON replies that carry a
 * proof or a login code. Writer and reader share one field table per reply, so the two sides agree
 * on the member's name.
 */
#include "server/proof.h"

#include "digest/digest.h"
#include "json/json.h"

namespace rw::server {
namespace {

struct Answer {
  std::string proof, code;
};

// Answer serves both replies; a separate table for each keeps the other's empty field out of the
// JSON.
const json::Fields<Answer>& proofFields() {
  static const json::Fields<Answer> fields{json::Text("proof", &Answer::proof)};
  return fields;
}

const json::Fields<Answer>& codeFields() {
  static const json::Fields<Answer> fields{json::Text("code", &Answer::code)};
  return fields;
}

}  // namespace

// The HMAC covers three lines: a fixed label, the challenge and the address. Both sides must build
// exactly these bytes, or no proof matches.
std::string Proof(std::string_view secret, std::string_view challenge, std::string_view address) {
  std::string message = "ringward page proof\n";
  message += challenge;
  message += '\n';
  message += address;
  return digest::Hex(digest::HMACSHA256(secret, message));
}

bool IsChallenge(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ProofReply(std::string_view proof) {
  return json::Write(Answer{.proof = std::string(proof)}, proofFields(), false);
}

std::string LoginCodeReply(std::string_view code) {
  return json::Write(Answer{.code = std::string(code)}, codeFields(), false);
}

bool Proves(std::string_view body, std::string_view secret, std::string_view challenge,
            std::string_view address) {
  auto answer = json::Read(body, proofFields());
  // An unreadable body or an empty proof is refused before any HMAC is computed.
  return answer && !answer->proof.empty() &&
         digest::EqualConstantTime(answer->proof, Proof(secret, challenge, address));
}

std::string LoginCodeOf(std::string_view body) {
  auto answer = json::Read(body, codeFields());
  if (!answer || !IsChallenge(answer->code)) return "";
  return answer->code;
}

}  // namespace rw::server
