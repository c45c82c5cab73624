// Saves the key given as its argument and loads it back, printing what the store did:
// "save=<0|1> load=<bytes>". The key itself is never printed.
#include "portal/TokenStore.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string key = argc > 1 ? argv[1] : "probe-key";
    const bool saved = TokenStore::save(key);
    const std::string loaded = TokenStore::load();
    std::printf("save=%d load=%zu\n", saved ? 1 : 0, loaded.size());
    return 0;
}
