#pragma once
// One connection's place in its client address's count (the per-address cap).
#include "service/front/ClientAddress.h"

#include <memory>
#include <string>

namespace breloportal::door
{
// One connection's place in its client address's count, given back when the connection is gone.
class AddressSlot
{
public:
    AddressSlot(std::shared_ptr<AddressCount> c, std::string a) : count(std::move(c)), addr(std::move(a)) {}
    ~AddressSlot() { count->remove(addr); }
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    const std::string& address() const { return addr; }

private:
    std::shared_ptr<AddressCount> count;
    std::string addr;
};

} // namespace breloportal::door
