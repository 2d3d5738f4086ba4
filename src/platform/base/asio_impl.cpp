// Boost.Asio's compiled part when the build asks for it (BOOST_ASIO_SEPARATE_COMPILATION): every
// program then links it once from here instead of compiling Asio's inline functions everywhere.
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/impl/src.hpp>
#endif
