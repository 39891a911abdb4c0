// The remark a progress line carries while Yandex has asked the copy to slow down.
#pragma once

#include <functional>
#include <string>

namespace sw::app {

// "Яндекс просит подождать — ждём" while some task of a Disk copy waits because Yandex asked it
// to (a 429 or 503, a turn at a busy server); empty otherwise.
std::string paceNote();

// f runs whenever such a wait begins while none was going on (on the waiting task; it must be
// quick); empty for none. Once this returns, the f it replaced does not run any more.
void watchPace(std::function<void()> f);

}  // namespace sw::app
