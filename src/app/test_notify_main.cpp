#include "app/test_notify.hpp"

int main() { return qb::test_notify::test_notify_main(); }
