// The compiled parts of Boost.JSON and Boost.URL, built once here for the whole program.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
