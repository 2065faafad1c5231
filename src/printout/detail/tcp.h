#pragma once
// The network output's transfer, with the choice of what counts as delivered.

#include <cstdint>
#include <span>
#include <string>

#include "common/duration.h"
#include "common/error.h"

namespace qvx::printout::detail {

enum class Delivery {
    // Every byte acknowledged by the printer's TCP stack (where the system can tell).
    Acknowledged,
    // Every byte taken by our own kernel; only for weighing what the acknowledgement costs.
    HandedOver,
};

// PrintRawTCP with the delivery it waits for.
Status SendRawTCP(const std::string& host, int port, std::span<const std::uint8_t> data, Duration timeout,
                  Delivery delivery);

}  // namespace qvx::printout::detail
