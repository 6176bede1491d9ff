// /settings: the mast's settings as the page's Advanced section shows and
// changes them (service/settings.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/http.h"

namespace kestrava::service {
class SettingsStore;
}  // namespace kestrava::service

namespace kestrava::web {

// GET (and HEAD): the settings, those in effect and which options fix
// them (SettingsStore::ViewJson). POST or PUT with a JSON object of the
// keys to change: 200 with the settings as GET gives them once the change
// is saved and in effect; 400 or 409 with the reason, 500 "Fehler beim
// Speichern", and nothing changes. Other methods 405.
boost::asio::awaitable<void> ServeSettings(service::SettingsStore& store, ReplyWriter& w,
                                           const Request& r);

}  // namespace kestrava::web
