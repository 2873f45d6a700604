# Quota monitoring: paths relative to this folder.
set(FEATURE_SOURCES
  policy/QuotaCollectFeaturePolicy.cpp
  policy/QuotaCollectTaskPolicy.cpp
  policy/ConfCollectTaskPolicy.cpp
  detector/QuotaDetector.cpp
  detector/DaemonDetector.cpp
  detector/WorkerDetector.cpp
  handler/ReportQuotaHandler.cpp
  task/QuotaCollectTask.cpp
)
