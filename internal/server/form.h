// Form fields of a request: url-encoded pairs from the query string and, for POST, PUT and PATCH
// with the media type application/x-www-form-urlencoded, from the body. Pure; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace rw::server {

// Every key with its values in the order they came: the body's values before the query string's.
using Form = std::map<std::string, std::vector<std::string>>;

// What the server keeps of a report's form, bounded whatever the form's size (a 10 MiB form of
// "a&a&..." has five million pairs): the first value of each of the call's keys ("number",
// "name", "direction", "state"), whole, and for the log the kListed values that it would list
// first (by key, then in the order they came), with the count of the others.
struct ReportForm {
  static constexpr std::size_t kListed = 32;

  std::map<std::string, std::string, std::less<>> firsts;
  Form listed;
  std::size_t listedValues = 0;  // in listed
  std::size_t more = 0;

  void Add(std::string_view key, std::string_view value);
};

// Adds the pairs of one url-encoded text to form. Empty pairs, pairs holding ";" and pairs with a
// malformed "%" escape are skipped; "+" decodes to a space.
void ParseURLEncoded(std::string_view text, Form& form);

void ParseURLEncoded(std::string_view text, ReportForm& form);

// The request's form: body fields (when the method and media type call for it and the body was
// within the size cap), then query fields.
Form ParseForm(const http::Request& req);
ReportForm ParseReport(const http::Request& req);

// The first value of key, or the empty text.
std::string_view FirstValue(const Form& form, const std::string& key);
std::string_view FirstValue(const ReportForm& form, std::string_view key);

}  // namespace rw::server
