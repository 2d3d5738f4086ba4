// Boost.Asio's compiled part: every program links it once from here instead of compiling
// Asio's inline functions in each source file (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
