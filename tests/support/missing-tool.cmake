# The command of a test whose tools this machine lacks: it fails and says which.
message(FATAL_ERROR "${WHAT} is missing: run ./brelo setup")
