// Percent- and form-encoding for the few URLs the launcher builds from outside texts (game ids,
// channel names, slugs, part keys) and for the query strings it reads back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Every byte except the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), so the result is
// one path segment or one query value whatever it held; a text of unreserved bytes is unchanged.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: "k=v&k=v", a blank as "+", others but A-Z a-z 0-9 * - . _
// as %XX.
std::string form_encode(const FormPairs& pairs);

// The reverse of form_encode, pairs in their order; "+" is a blank, a "%" not followed by two hex
// digits stays as it is, a piece without "=" has an empty value, empty pieces are skipped.
FormPairs form_decode(std::string_view text);

}  // namespace kvr
