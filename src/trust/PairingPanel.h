#pragma once
// What the incoming gate needs of the panel through which the user takes part
// in a pairing: it is shown when made and hidden by close(). The toolkit's
// panel (PairingWindow) lives outside the core, so the gate sees only this.

#include <functional>
#include <memory>

namespace quorvel {

class Pairing;

class PairingPanel {
public:
    virtual ~PairingPanel() = default;
    // Hides the panel; the pairing is not touched.
    virtual void close() = 0;
};

// Builds and shows the panel of one pairing; `incoming` is true when the other
// computer opened the connection.
using PairingPanelFactory =
    std::function<std::shared_ptr<PairingPanel>(const std::shared_ptr<Pairing>& pairing, bool incoming)>;

}  // namespace quorvel
