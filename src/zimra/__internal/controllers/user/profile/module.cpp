// zimra.__internal.controllers.user.profile: loading the user's profile.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "profile.hpp"

// The short names are looked up again by the profile functions through zrt::global, so rename both
// together.
ZIMRA_MODULE(profile, m) {
    zrt::imports(m, {
        {"user_profile", "zimra.__internal.connectors.user.profile"},
        {"user_profile_data", "zimra.__internal.data.user.profile"},
    });
    zimra_profile::register_profile(m);
}
