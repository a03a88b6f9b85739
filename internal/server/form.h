// Form fields of a request: url-encoded pairs from the query string and, for POST, PUT and PATCH
// with the media type application/x-www-form-urlencoded, from the body. Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace rw::server {

// Every key with its values in the order they came: the body's values before the query string's.
using Form = std::map<std::string, std::vector<std::string>>;

// Adds the pairs of one url-encoded text to form. Empty pairs, pairs holding ";" and pairs with a
// malformed "%" escape are skipped; "+" decodes to a space.
void ParseURLEncoded(std::string_view text, Form& form);

// The request's form: body fields (when the method and media type call for it and the body was
// within the size cap), then query fields.
Form ParseForm(const http::Request& req);

// The first value of key, or the empty text.
std::string_view FirstValue(const Form& form, const std::string& key);

}  // namespace rw::server
