// Boost.JSON's compiled part, built once into the service library (Debian ships it header-only here).
#include <boost/json/src.hpp>
