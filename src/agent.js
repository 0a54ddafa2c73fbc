"use strict";
// The agent window.
const { invoke } = window.__HOST__.core;
