/*
 * Both functions go through yandexWaits(); the remark shows while its now() is positive.
 */
#include "app/pace_note.h"

#include "yadisk/rest.h"

namespace sw::app {

void watchPace(std::function<void()> f) { yadisk::yandexWaits().watch(std::move(f)); }

std::string paceNote() { return yadisk::yandexWaits().now() > 0 ? "Яндекс просит подождать — ждём" : ""; }

}  // namespace sw::app
