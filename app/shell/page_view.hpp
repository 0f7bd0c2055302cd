// The web view that shows the launcher's own page and nothing else: the page's URI scheme with
// its policy header, navigation kept on the page's origin, no new windows, no permissions, and
// developer tools only in development builds.
#pragma once

#include <webkit2/webkit2.h>

#include "app/shell/context.hpp"
#include "core/base/desktop.hpp"

namespace kvr {

// `context` and `desktop` must outlive the view; links opened apart go to `desktop.open_url`.
WebKitWebView* create_page_view(const AppContext& context, Desktop& desktop);

}  // namespace kvr
