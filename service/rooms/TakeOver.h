#pragma once
// One live ingest per account: when a studio of the account goes live again, the older ingest is
// closed, telling it whether the same computer (the same device key) or another one took over.
// The single process and the ingest relays both close by this rule.
#include "link/CloseCodes.h"

#include <string>

namespace breloportal
{
inline const qvbrelo::CloseCode& takeOverClose(const std::string& olderKeyHash,
                                               const std::string& newerKeyHash)
{
    return olderKeyHash == newerKeyHash ? qvbrelo::closing::anotherWindow : qvbrelo::closing::anotherComputer;
}
} // namespace breloportal
