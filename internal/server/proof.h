// How page mode tells this user's connector from anything else that answers at the address: it
// sends a fresh challenge to "/api/prove" and hands the page the key only when the answer proves
// knowledge of the secret. Then, on the same connection, it asks "/api/login-code" for a code to
// put in the page's address instead of the key. Both sides of the exchange are here: the server
// writes its replies with ProofReply and LoginCodeReply, page mode reads them with Proves and
// LoginCodeOf.
//
// Pure functions of their arguments: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace rw::server {

// What proves knowledge of secret for a challenge sent to address ("127.0.0.1:8787"): HMAC-SHA-256
// keyed with the secret, in hexadecimal. The address is part of it, so that a proof from a server
// at one address is worth nothing for another.
std::string Proof(std::string_view secret, std::string_view challenge, std::string_view address);
// Whether token is what page mode's challenges and the login codes are: 64 lowercase hexadecimal
// digits.
bool IsChallenge(std::string_view token);

// The JSON of the replies: {"proof":"..."} and {"code":"..."}, compact, without a line feed.
std::string ProofReply(std::string_view proof);
std::string LoginCodeReply(std::string_view code);

// Whether a reply body of "/api/prove" is one JSON object whose "proof" is the proof for secret,
// challenge and address (compared in constant time).
bool Proves(std::string_view body, std::string_view secret, std::string_view challenge,
            std::string_view address);
// The login code of a reply body of "/api/login-code" when it is one JSON object whose "code" is a
// token as IsChallenge says; empty otherwise, so that nothing else is ever put in an address.
std::string LoginCodeOf(std::string_view body);

}  // namespace rw::server
