set(FEATURE_SOURCES
  policy/KeyOsConfFeaturePolicy.cpp
  policy/KeyOsConfTaskPolicy.cpp
  task/KeyOsConfTask.cpp
)
