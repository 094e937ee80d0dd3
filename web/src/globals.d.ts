declare const __HALM_BUILD_SHA__: string;
declare const __HALM_BUILD_TIME__: string;
