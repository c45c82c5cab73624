// libFuzzer target for the PROXY v2 header: checks what parseProxyHeader promises, not only that it
// survives the input.
#include "service/front/ProxyHeader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace breloportal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto h = parseProxyHeader(bytes);
    switch (h.state)
    {
    case ProxyHeaderState::Local:
    case ProxyHeaderState::Proxied:
        // A whole header, within the bytes, judged the same whatever follows it.
        if (h.size < proxyHeaderFixedBytes || h.size > size ||
            parseProxyHeader(bytes.substr(0, h.size)).state != h.state)
            std::abort();
        break;
    case ProxyHeaderState::Incomplete:
        // More bytes are needed: a known size is beyond what came.
        if (h.size != 0 && h.size <= size)
            std::abort();
        break;
    case ProxyHeaderState::Invalid:
        break;
    }
    return 0;
}
