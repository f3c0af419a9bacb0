// zimra.__internal.controllers.user.profile: loading the user's profile.
#include <zimra_runtime/runtime.hpp>

#include "profile.hpp"

ZIMRA_MODULE(profile, m) { zimra_profile::register_profile(m); }
