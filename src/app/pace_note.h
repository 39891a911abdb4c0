// The remark a progress line carries while Yandex has asked the copy to slow down.
#pragma once

#include <string>

namespace sw::app {

// "Яндекс просит подождать — ждём" while some task of a Disk copy waits because Yandex asked it
// to (a 429 or 503, a turn at a busy server); empty otherwise.
std::string paceNote();

}  // namespace sw::app
