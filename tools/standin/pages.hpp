// The few HTML pages of the stand-in's site: the development sign-in page and a message page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/standin/content.hpp"

namespace kvr::standin {

std::string html_escape(std::string_view text);  // &, <, >, " and '

// One button per development account and a cancel button; each posts the sign-in request's
// challenge, redirect address and state back to "/launcher/signin".
std::string account_page(const std::vector<Account>& accounts, const std::string& challenge,
                         const std::string& redirect_uri, const std::string& state);

std::string message_page(std::string_view heading, std::string_view text);

}  // namespace kvr::standin
