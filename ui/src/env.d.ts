// Set at build time from content-security-policy.txt: the web-font service's stylesheet host.
declare const __KVR_FONT_CSS_ORIGIN__: string;
