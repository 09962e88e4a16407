#pragma once
// The account side of the service: e-mail and browser sign-in, Telegram
// sign-in and linking, the user record and its subscription, the trial, the
// web-site sign-in link, the latest notification and the web-push token. Each
// command is one request through the frame; the back end keeps nothing.
#include "commands/dispatch.hpp"

namespace nimbolane::service {

void register_account_commands(commands::Bodies& bodies);

}  // namespace nimbolane::service
