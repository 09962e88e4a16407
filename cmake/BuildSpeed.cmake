# What keeps the builds within a two-core CI machine's time. The C++ suite's
# compile time goes to generating the same templates (GoogleTest,
# nlohmann/json, fmt, Asio) once per file, far more than to parsing them:
# its files are compiled in batches. (Precompiled headers were measured and
# left out: with the sanitizers' code generation a file took as long with
# them as without.)
option(NIMBOLANE_UNITY_TESTS "Compile the C++ tests in batches of files" ON)
set(NIMBOLANE_UNITY_BATCH 8 CACHE STRING "Test files per batch")
