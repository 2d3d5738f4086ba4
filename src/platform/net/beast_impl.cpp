// Boost.Beast's and Asio SSL's compiled parts when the build asks for them
// (BOOST_BEAST_SEPARATE_COMPILATION, with BOOST_ASIO_SEPARATE_COMPILATION).
#ifdef BOOST_BEAST_SEPARATE_COMPILATION
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#endif
