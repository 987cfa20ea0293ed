// The parameter keys of the six standard block algorithms, in row order, spelled exactly as the
// laboratory system stores them (misspellings included: they are the variables' names).
// Counts and order are checked by the tests; edit with care.

#include "builtin_keys.hpp"

namespace wb::loaders::vek::detail {

// Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0
constexpr std::array<std::string_view, 97> kMotor800Keys{
    "cmdBtnStop", "cmdBtnDir1", "cmdBtnDir2", "simMtnSwitchOff", "simNotReady", "simOverload",
    "simReturn1Missing", "simReturn2Missing", "simLocalStop", "simUnderSpeed1", "simUnderSpeed2",
    "simWrongDir", "stsState", "stsUnavailable", "stsReady", "stsOperating", "stsWaiting",
    "stsRemoteControl", "stsMode", "stsAlarm", "infoGenIntlck", "infoDeviceEnable", "infoDeviceOK",
    "infoOp1Intlck", "infoOp2Intlck", "infoCmd1", "infoCmd2", "infoDelayedDisable", "stsSpeed",
    "flrMaintenanceSwicthOff", "flrDriveNotReady", "flrMotorOverload", "flrReturnSignalDir1",
    "flrReturnSignalDir2", "flrLocalStopActivated", "flrMotionDetectDir1", "flrMotionDetectDir2",
    "flrSpeedSupervisionDir1", "flrSpeedSupervisionDir2", "flrWrongDirectionRotation",
    "dspVisStop", "dspVisDir1", "dspVisDir2", "dspVisOP2", "dspVisCmd2", "dspVisSpeed",
    "dspStopButtonEnabled", "dspStartDir1ButtonEnabled", "dspStartDir2ButtonEnabled", "cfgInUse",
    "cfgUniDirectional", "cfgBiDirectional", "cfgLocManFaceplate", "cfgLocManPushButtons",
    "cfgRemManFaceplate", "cfgDisableWhileStopped", "cfgDisableWhileHeld", "cfgMaintenanceSwitch",
    "cfgReadySignalMon", "cfgOverloadProtection", "cfgReturnSupervision", "cfgMotionDetection",
    "cfgSpeedMon", "cfgDirectionMon", "cfgBrakePresent", "cfgStartTime", "cfgStopTime",
    "cfgMinSpeed", "cfgMaxStartTime", "cfgBrakeRelTime", "mtnModuleName", "mtnModuleVer",
    "mtnSysErrCode", "mtnRunTimeSinceReset", "mtnRunTimeSinceService", "mtnRunTimeTotal",
    "mtnStartsSinceReset", "mtnStartsSinceService", "mtnStartsTotal", "mtnFailuresSinceReset",
    "mtnFailuresSinceService", "mtnFailuresTotal", "pmiMMTNC", "pmiMRDY", "pmiMOVL", "pmiMRET1",
    "pmiMRET2", "pmiMLSTR1", "pmiMLSTR2", "pmiMLSTP", "pmiMMD1", "pmiCMMD2", "pmoMCON1",
    "pmoMCON2", "pmoMCONBR", "pmoMLAMP1", "pmoMLAMP2",
};

// Veksys.Common.Motor.BlockAlgo.RemHMI8.1
constexpr std::array<std::string_view, 115> kMotor81Keys{
    "cmdBtnStop", "cmdBtnDir1", "cmdBtnDir2", "simMtncSwitchOff", "simNotReady", "simOverload",
    "simReturn1Missing", "simReturn2Missing", "simLocalStop", "simUnderspeed1", "simUnderspeed2",
    "simWrongDir", "stsState", "stsUnavailable", "stsReady", "stsOperating", "stsWaiting",
    "stsSubMode", "stsMode", "stsControlSource", "stsFailureAct", "stsFailureUnack",
    "stsWarningAct", "stsWarningUnack", "stsOperatorReqd", "stsMaintenanceReqd", "stsNormal",
    "stsLmpGenIntlck", "stsLmpDeviceEnable", "stsLmpDeviceOK", "stsLmpOp1Intlck",
    "stsLmpOp2Intlck", "stsLmpCmd1", "stsLmpCmd2", "stsLmpDelayedDisable", "stsLmpModOK",
    "stsLmpMotStopped", "stsLmpMotDir1", "stsLmpMotDir2", "dspFxDir1", "dspFxDir2", "stsSpeed",
    "almFailureMtncSwitch", "almFailureNotReady", "almFailureOverload", "almFailureReturn1",
    "almFailureReturn2", "almFailureLocalStop", "almFailureMotionDet1", "almFailureMotionDet2",
    "almFailureSpeed1", "almFailureSpeed2", "almFailureWrongDir", "almFailureMaxOperTime",
    "dspVisStop", "dspVisDir1", "dspVisDir2", "dspVisOP2", "dspVisCMD2", "dspVisSpeed",
    "dspEnablStop", "dspEnablDir1", "dspEnablDir2", "cfgInUse", "cfgUniDirectional",
    "cfgBiDirectional", "cfgLocManFaceplate", "cfgLocManPushButtons", "cfgRemManFaceplate",
    "cfgDisableWhileStopped", "cfgDisableWhileHeld", "cfgMaintenanceSwicth", "cfgReadySignalMon",
    "cfgOverloadProtection", "cfgReturnSupervision", "cfgMotionDetection", "cfgSpeedMon",
    "cfgDirectionMon", "cfgBrakePresent", "cfgUseAltOutputCfg", "cfgStartTime", "cfgStopTime",
    "cfgMinSpeed", "cfgMaxStartTime", "cfgBrakeRelTime", "cfgMaxOperTime", "cfgGearRatio",
    "cfgMaxPulseInterval", "mtnModuleID", "mtnMtncReqReason", "mtnSysErrCode",
    "mtnRunTimeSinceReset", "mtnRunTimeSinceService", "mtnRunTimeLifetime", "mtnStartsSinceReset",
    "mtnStartsSinceService", "mtnStartsLifetime", "mtnFailuresSinceReset",
    "mtnFailuresSinceService", "mtnFailuresLifetime", "pmiMMTNC", "pmiMRDY", "pmiMOVL", "pmiMRET1",
    "pmiMRET2", "pmiMLSTR1", "pmiMLSTR2", "pmiMLSTP", "pmiMMD1", "pmiMMD2", "pmoMCON1", "pmoMCON2",
    "pmoMCONBR", "pmoMLAMP1", "pmoMLAMP2",
};

// Veksys.Common.OnOff.BlockAlgo.RemHMI8.0.0
constexpr std::array<std::string_view, 57> kOnOff800Keys{
    "cmdBtnDeact", "cmdBtnAct", "simMtncSwitchOff", "simNotReady", "simOverload",
    "simReturnMissing", "stsState", "stsUnavailable", "stsReady", "stsOperating", "stsWaiting",
    "stsRemoteControl", "stsMode", "stsAlarm", "infoGenIntlck", "infoDeviceEnable", "infoDeviceOK",
    "infoOpIntlck", "infoCmd", "infoDelayedDisable", "almFailureMtncSwitch", "almFailureNotReady",
    "almFailureReturn1", "almFailureReturn2", "dspVisDeact", "dspVisAct", "dspEnablDeact",
    "dspEnablAct", "cfgInUse", "cfgLocManFaceplate", "cfgLocManPushbuttons", "cfgRemManFaceplate",
    "cfgDisableWhileStopped", "cfgDisableWhileHeld", "cfgMaintenanceSwitch", "cfgReadySignalMon",
    "cfgOverloadProtection", "cfgReturnSupervision", "cfgActTime", "cfgDeactTime", "mtnModuleName",
    "mtnModuleVer", "mtnSysErrCode", "mtnActivationsSinceReset", "mtnActivationsSinceService",
    "mtnActivationsTotal", "mtnFailuresSinceReset", "mtnFailuresSinceService", "mtnFailuresTotal",
    "pmiVMTNC", "pmiVRDY", "pmiVOVL", "pmiVRET", "pmiVLACT", "pmiVLDACT", "pmoVCON", "pmoVLAMP",
};

// Veksys.Common.OnOff.BlockAlgo.RemHMI8.1
constexpr std::array<std::string_view, 70> kOnOff81Keys{
    "cmdBtnDeact", "cmdBtnAct", "simMtncSwitchOff", "simNotReady", "simOverload",
    "simReturnMissing", "stsState", "stsUnavailable", "stsReady", "stsOperating", "stsWaiting",
    "stsSubMode", "stsMode", "stsControlSource", "stsFailureAct", "stsFailureUnack",
    "stsWarningAct", "stsWarningUnack", "stsOperatorReqd", "stsMaintenanceReqd", "stsNormal",
    "stsLmpGenIntlck", "stsLmpDeviceEnable", "stsLmpDeviceOK", "stsLmpOpIntlck", "stsLmpCmd",
    "stsLmpDelayedDisable", "stsLmpModOK", "stsLmpDevDeact", "stsLmpDevAct", "dspFxAct",
    "almFailureMtncSwitch", "almFailureNotReady", "almFailureOverload", "almFailureReturn",
    "dspVisDeact", "dspVisAct", "dspEnablDeact", "dspEnablAct", "cfgInUse", "cfgLocManFaceplate",
    "cfgLocManPushButtons", "cfgRemManFaceplate", "cfgDisableWhileStopped", "cfgDisableWhileHeld",
    "cfgKeepEnergizedOnDisabl", "cfgKeepEnergizedOnMan", "cfgMaintenanceSwicth",
    "cfgReadySignalMon", "cfgOverloadProtection", "cfgReturnSupervision", "cfgActTime",
    "cfgDeactTime", "mtnModuleID", "mtnMtncReqReason", "mtnSysErrCode", "mtnCyclesSinceReset",
    "mtnCyclesSinceService", "mtnCyclesLifetime", "mtnFailuresSinceReset",
    "mtnFailuresSinceService", "mtnFailuresLifetime", "pmiVMTNC", "pmiVRDY", "pmiVOVL", "pmiVRET",
    "pmiVLACT", "pmiVLDACT", "pmoVCON", "pmoVLAMP",
};

// Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.0.0
constexpr std::array<std::string_view, 97> kPneuCyl800Keys{
    "cmdBtnStop", "cmdBtnPos1", "cmdBtnPos2", "simMtnSwitchOff", "simNotReady",
    "simReturn1Missing", "simReturn2Missing", "simLocalStop", "simLimSw1Missing",
    "simLimSw2Missing", "simLimSwDisc", "stsState", "stsUnavailable", "stsReady", "stsOperating",
    "stsWaiting", "stsRemoteControl", "stsMode", "stsAlarm", "infoGenIntlck", "infoDeviceEnable",
    "infoDeviceOK", "infoOp1Intlck", "infoOp2Intlck", "infoCmd1", "infoCmd2", "infoDelayedDisable",
    "almFailureMtncSwitch", "almFailureNotReady", "almFailureReturn1", "almFailureReturn2",
    "almFailureLocalStop", "almFailurePos1NotReached", "almFailurePos2NotReached",
    "almFailurePos1Lost", "almFailurePos2Lost", "almFailureLimSwDisc", "almWarningPos1Time",
    "almWarningPos2Time", "dspVisStop", "dspVisPos1", "dspVisPos2", "dspEnablStop", "dspEnablPos1",
    "dspEnablPos2", "cfgInUse", "cfgValve52CS", "cfgValve52CC", "cfgValve52CCPulsed",
    "cfgValve53CC", "cfgLocManFaceplate", "cfgLocManPushbuttons", "cfgRemManFaceplate",
    "cfgDisableWhileStopped", "cfgDisableWhileHeld", "cfgKeepEnergized", "cfgMaintenanceSwitch",
    "cfgReadySignalMon", "cfgReturnSupervision", "cfgLimSW1Present", "cfgLimSW2Present",
    "cfgEnableWarnings", "cfgDir1Time", "cfgDir2Time", "cfgMaxDir1Time", "cfgMaxDir2Time",
    "cfgCoilPulseTime", "mtnModuleName", "mtnModuleVer", "mtnSysErrCode",
    "mtnOperationsSinceReset", "mtnOperationsSinceService", "mtnOperationsTotal",
    "mtnFailuresSinceReset", "mtnFailuresSinceService", "mtnFailuresTotal", "mtnDir1TimeActual",
    "mtnDir1TimeMinSinceReset", "mtnDir1TimeAvgSinceReset", "mtnDir1TimeMaxSinceReset",
    "mtnDir2TimeActual", "mtnDir2TimeMinSinceReset", "mtnDir2TimeAvgSinceReset",
    "mtnDir2TimeMaxSinceReset", "pmiVMTNC", "pmiVRDY", "pmiVRET1", "pmiVRET2", "pmiVLSTR1",
    "pmiVLSTR2", "pmiVLSTP", "pmiVLS1", "pmiVLS2", "pmoVCON1", "pmoVCON2", "pmoVLAMP1",
    "pmoVLAMP2",
};

// Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.1
constexpr std::array<std::string_view, 130> kPneuCyl81Keys{
    "cmdBtnStop", "cmdBtnPos1", "cmdBtnPos2", "cmdOperSuppPos1", "cmdOperSuppPos2",
    "simMtncSwitchOff", "simNotReady", "simReturn1Missing", "simReturn2Missing", "simLocalStop",
    "simLimSw1Missing", "simLimSw2Missing", "simLimSwDiscr", "stsState", "stsUnavailable",
    "stsReady", "stsOperating", "stsWaiting", "stsSubMode", "stsMode", "stsControlSource",
    "stsFailureAct", "stsFailureUnack", "stsWarningAct", "stsWarningUnack", "stsOperatorReqd",
    "stsMaintenanceReqd", "stsNormal", "stsLmpGenIntlck", "stsLmpDeviceEnable", "stsLmpDeviceOK",
    "stsLmpOp1Intlck", "stsLmpOp2Intlck", "stsLmpCmd1", "stsLmpCmd2", "stsLmpDelayedDisable",
    "stsLmpModOK", "stsLmpCylPos1", "stsLmpCylPos2", "stsOperSuppPos1", "stsOperSuppPos2",
    "dspFxDir1", "dspFxDir2", "dspFxOperSuppPos1", "dspFxOperSuppPos2", "almFailureMtncSwitch",
    "almFailureNotReady", "almFailureReturn1", "almFailureReturn2", "almFailureLocalStop",
    "almFailurePos1NotReached", "almFailurePos2NotReached", "almFailurePos1Lost",
    "almFailurePos2Lost", "almFailureLimSwDisc", "almWarningPos1Time", "almWarningPos2Time",
    "almWarningOperSuppPos1", "almWarningOperSuppPos2", "dspVisStop", "dspVisPos1", "dspVisPos2",
    "dspVisOP1", "dspVisCMD1", "dspVisOperSuppPos1", "dspVisOperSuppPos2", "dspEnablStop",
    "dspEnablDir1", "dspEnablDir2", "dspEnablOperSuppPos1", "dspEnablOperSuppPos2", "cfgInUse",
    "cfgValve52CS", "cfgValve52CC", "cfgValve52CCPulsed", "cfgValve53CC", "cfgLocManFaceplate",
    "cfgLocManPushButtons", "cfgRemManFaceplate", "cfgDisableWhileStopped", "cfgDisableWhileHeld",
    "cfgKeepEnergizedOnDisabl", "cfgMaintenanceSwicth", "cfgReadySignalMon",
    "cfgReturnSupervision", "cfgLimSw1Present", "cfgLimSw2Present", "cfgEnableWarnings",
    "cfgLimSw1SuppBhv", "cfgLimSw2SuppBhv", "cfgLimSw1OperSupp", "cfgLimSw2OperSupp",
    "cfgDir1Time", "cfgDir2Time", "cfgMaxDir1Time", "cfgMaxDir2Time", "cfgCoilPulseTime",
    "cfgSensorDelay1", "cfgSensorDelay2", "cfgAlarmDelay", "mtnModuleID", "mtnMtncReqReason",
    "mtnSysErrCode", "mtnCyclesSinceReset", "mtnCyclesSinceService", "mtnCyclesLifetime",
    "mtnFailuresSinceReset", "mtnFailuresSinceService", "mtnFailuresLifetime", "mtnDir1TimeActual",
    "mtnDir1TimeMinSinceReset", "mtnDir1TimeAvgSinceReset", "mtnDir1TimeMaxSinceReset",
    "mtnDir2TimeActual", "mtnDir2TimeMinSinceReset", "mtnDir2TimeAvgSinceReset",
    "mtnDir2TimeMaxSinceReset", "pmiVMTNC", "pmiVRDY", "pmiVRET1", "pmiVRET2", "pmiVLSTR1",
    "pmiVLSTR2", "pmiVLSTP", "pmiVLS1", "pmiVLS2", "pmoVCON1", "pmoVCON2", "pmoVLAMP1",
    "pmoVLAMP2",
};

// Keep this sorted by id in byte order: algos() copies the order and builtin_block_algo() searches
// it by halving, so a misplaced entry could be missed without any error. "8.0.0" comes before
// "8.1" because '0' is less than '1'. The ids must also match the values in kPointTypes and the
// two motor constants in builtin.cpp, or point types lead nowhere and known rows lose their data.
// Each key becomes one row, 97, 115, 57, 70, 97 and 130 in turn. An array declared longer than its
// list would end in empty keys; one declared shorter does not compile.
const std::array<AlgoKeys, 6> kAlgoKeys{{
    {"Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0", kMotor800Keys},
    {"Veksys.Common.Motor.BlockAlgo.RemHMI8.1", kMotor81Keys},
    {"Veksys.Common.OnOff.BlockAlgo.RemHMI8.0.0", kOnOff800Keys},
    {"Veksys.Common.OnOff.BlockAlgo.RemHMI8.1", kOnOff81Keys},
    {"Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.0.0", kPneuCyl800Keys},
    {"Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.1", kPneuCyl81Keys},
}};

}  // namespace wb::loaders::vek::detail
