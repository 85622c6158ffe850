export {
  DemoDictation,
  GrantButton,
  MicrophoneProbe,
  Onboarding,
  demoPhrase,
  onboardingSteps,
  visibleSteps,
  type OnboardingStep,
  type OnboardingStepId,
} from "./onboarding";
export {
  detectPlatform,
  getTargetOs,
  probeMicrophone,
  type MicrophoneAccess,
  type TargetOs,
} from "./platform";
