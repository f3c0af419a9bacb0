// zimra.__internal.controllers.user.profile: loading the user's profile.
#include <zimra_runtime/runtime.hpp>

#include "profile.hpp"

ZIMRA_MODULE(profile, m) {
    m.attr("user_profile") = zrt::import("zimra.__internal.connectors.user.profile");
    m.attr("user_profile_data") = zrt::import("zimra.__internal.data.user.profile");
    zimra_profile::register_profile(m);
}
