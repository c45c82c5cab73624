/*
 * Picks PostgreSQL when isPostgresSpec accepts the spec, otherwise hands it to SQLite as a path;
 * construction also connects and migrates.
 */
#include "service/Store.h"
#include "service/StoreSpec.h"
#include "service/store/PostgresStore.h"
#include "service/store/SqliteStore.h"

namespace breloportal
{
std::unique_ptr<Store> openStore(const std::string& spec, int busyMs)
{
    if (isPostgresSpec(spec))
        return std::make_unique<PostgresStore>(spec, busyMs);
    return std::make_unique<SqliteStore>(spec, busyMs);
}
} // namespace breloportal
