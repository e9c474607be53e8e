// The application configuration compiled into the program: metadata, the
// three windows, the window icon, the shell commands the pages may call, and
// the page-file table generated from the page build.
#pragma once

#include "shell/config.h"

namespace tv {

shell::AppConfig build_app_config();

}  // namespace tv
