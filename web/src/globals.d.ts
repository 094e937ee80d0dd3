declare const __HALM_BUILD_SHA__: string;
declare const __HALM_BUILD_TIME__: string;
declare const __HALM_ZANU_HUB_URL__: string;
