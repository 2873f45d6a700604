set(FEATURE_SOURCES
  task/OmUtilInitTask.cpp
)
