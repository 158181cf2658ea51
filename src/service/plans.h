// The service's side of the online features that run on threads of their own: the relay
// watcher that polls listener requests and pushes the track on air, and the one worker that
// sends the request page's acknowledgements and open/close changes in order.
#pragma once

#include <functional>
#include <memory>

namespace tulvex::online {
class Remote;
}

namespace tulvex::service {

class Brain;

// Polls the Brain's relay until the Brain is stopped: new requests are merged and
// acknowledged, the page's open state followed, the track on air pushed once per track.
void watch_remote(const std::shared_ptr<Brain>& brain);

// Follows what the request page holds: requests it no longer has are dropped, and its open
// state is taken over unless the DJ changed it here within the hold time. Answers whether the
// page's state was taken over.
bool follow_request_page(Brain& brain, online::Remote& remote);

// Runs a call to the relay on the process's request-page worker ("tulvex-request-page"),
// after every call queued before it, so that a slow relay never holds up an HTTP answer.
void to_request_page(std::function<void()> call);

}  // namespace tulvex::service
