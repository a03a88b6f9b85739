// Windows command-line builder, shared by every platform.
