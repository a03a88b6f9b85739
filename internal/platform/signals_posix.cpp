// posix implementation
