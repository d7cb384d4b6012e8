/*
 * Holds the two built-in texts of the support bundle: a multi-document YAML template with five
 * objects (ConfigMap, ServiceAccount, Role, RoleBinding, Pod) and the collection configuration.
 * The pod mounts the ConfigMap at /etc/vusk-support and passes
 * --config-file=/etc/vusk-support/config.yml, so the configuration reaches the collector only
 * through the ConfigMap's config.yml key, which the template leaves without a value. The container
 * image is also an empty string here, so the template alone does not describe a runnable pod. The
 * pod name and the ready file path /data/vusk-support-bundle-ready are the same strings as
 * kCollectorPodName and kReadyFilePath in k8s_client.h, and the --namespaces value comes from the
 * pod's own metadata.namespace through the VUSK_NAMESPACES variable.
 */
#include "vusk/operations/support/embedded.h"

namespace vusk::support {

// The pod waits, the bundle transfer and the clean-up address these objects by
// name: a replacement template must keep the names.
const std::string_view kEmbeddedTemplate = R"yaml(---
apiVersion: v1
kind: ConfigMap
metadata:
  name: support-bundle-config
data:
  # Every resource added to config.yml must also be granted to the collector:
  # add a matching rule (API group, resource, get and list) to the Role
  # vusk-support-role below, or the collector cannot read it.
  config.yml:
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: vusk-support-service-account
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata:
  name: vusk-support-role
rules:
  - apiGroups: [""]
    resources:
      - pods
      - pods/log
      - services
      - configmaps
      - persistentvolumeclaims
      - secrets
      - events
      - namespaces
    verbs: ["get", "list"]
  # The collector runs a tool inside the platform's API pods to gather the
  # indexing data.
  - apiGroups: [""]
    resources: ["pods/exec"]
    verbs: ["create", "get"]
  - apiGroups: ["batch"]
    resources: ["jobs", "cronjobs"]
    verbs: ["get", "list"]
  - apiGroups: ["apps"]
    resources: ["deployments", "replicasets", "daemonsets"]
    verbs: ["get", "list"]
  - apiGroups: ["vusk.quavix.com"]
    resources: ["vuskconfigurations", "modelendpoints", "inferencegatewayroutes"]
    verbs: ["get", "list"]
  - apiGroups: ["kappctrl.k14s.io"]
    resources: ["apps"]
    verbs: ["get", "list"]
  - apiGroups: ["data.packaging.carvel.dev"]
    resources: ["packages"]
    verbs: ["get", "list"]
  - apiGroups: ["packaging.carvel.dev"]
    resources: ["packageinstalls", "packagerepositories"]
    verbs: ["get", "list"]
  - apiGroups: ["quavix.infrastructure.cluster.x-k8s.io"]
    resources: ["plexoramachines"]
    verbs: ["get", "list"]
  - apiGroups: ["strunabell.quavix.com"]
    resources: ["virtualmachines", "virtualmachineservices"]
    verbs: ["get", "list"]
  - apiGroups: ["cluster.x-k8s.io"]
    resources: ["clusters", "machinedeployments", "machinesets", "machines"]
    verbs: ["get", "list"]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata:
  name: vusk-support-role-binding
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: Role
  name: vusk-support-role
subjects:
  # No namespace: the binding's own applies.
  - kind: ServiceAccount
    name: vusk-support-service-account
---
apiVersion: v1
kind: Pod
metadata:
  name: vusk-support
spec:
  imagePullSecrets:
    - name: vusk-reg-creds
  serviceAccountName: vusk-support-service-account
  restartPolicy: Never
  containers:
    - name: vusk-support-collect-bundle
      image: ""
      env:
        - name: VUSK_NAMESPACES
          valueFrom:
            fieldRef:
              fieldPath: metadata.namespace
      command: ["/vusk-support"]
      args:
        - "collect-bundle"
        - "--config-file=/etc/vusk-support/config.yml"
        - "--output-dir=/data"
        - "--namespaces=$(VUSK_NAMESPACES)"
        - "--collection-ready-file=/data/vusk-support-bundle-ready"
        - "--collect-and-sleep"
      resources:
        requests:
          cpu: "100m"
          memory: "128Mi"
        limits:
          cpu: "250m"
          memory: "256Mi"
      volumeMounts:
        - name: data-volume
          mountPath: /data
        - name: config-volume
          mountPath: /etc/vusk-support
      # Ready once the collector has written the ready file. 300 failures 60s
      # apart allow a collection of up to 5 hours.
      readinessProbe:
        exec:
          command: ["bash", "-c", "test -s /data/vusk-support-bundle-ready"]
        initialDelaySeconds: 10
        periodSeconds: 60
        failureThreshold: 300
        timeoutSeconds: 10
  volumes:
    - name: data-volume
      emptyDir:
        sizeLimit: 5Gi
    - name: config-volume
      configMap:
        name: support-bundle-config
)yaml";

// Each resources entry pairs a groupVersion with the resources to list from it. The group part
// (the text before "/", empty for plain v1) and the resource names line up with the Role rules in
// kEmbeddedTemplate, which grant by API group only and carry no version; for example, apps/v1
// deployments is covered by the rule with apiGroups ["apps"] and resources including
// "deployments". The top-level collectPodLogs needs the Role's pods/log grant, and
// collectIndexingErrors needs its pods/exec grant. The collectQOJ block repeats the same shape,
// with its own list of namespaces and its own resources, for the managed QOJ clusters.
const std::string_view kEmbeddedConfig =
    R"yaml(# What the support-bundle collector gathers. The namespaces come from the
# collector's --namespaces argument (the pod's own namespace).
collectIndexingErrors: true
collectPodLogs: true
resources:
  - groupVersion: v1
    apiResources:
      - pods
      - services
      - configmaps
      - persistentvolumes
      - persistentvolumeclaims
      - secrets
      - events
  - groupVersion: batch/v1
    apiResources:
      - jobs
      - cronjobs
  - groupVersion: apps/v1
    apiResources:
      - deployments
      - replicasets
      - daemonsets
  - groupVersion: vusk.quavix.com/v1alpha1
    apiResources:
      - vuskconfigurations
      - modelendpoints
      - inferencegatewayroutes
  - groupVersion: data.packaging.carvel.dev/v1alpha1
    apiResources:
      - packages
  - groupVersion: packaging.carvel.dev/v1alpha1
    apiResources:
      - packageinstalls
      - packagerepositories
  - groupVersion: kappctrl.k14s.io/v1alpha1
    apiResources:
      - apps
  - groupVersion: quavix.infrastructure.cluster.x-k8s.io/v1beta1
    apiResources:
      - plexoramachines
  - groupVersion: strunabell.quavix.com/v1alpha3
    apiResources:
      - virtualmachines
      - virtualmachineservices
  - groupVersion: cluster.x-k8s.io/v1beta2
    apiResources:
      - clusters
      - machinedeployments
      - machinesets
      - machines
# What is gathered from the managed QOJ clusters found in the collected
# namespaces.
collectQOJ:
  namespaces:
    - gpu-operator
    - vusk
    - prometheus
  collectPodLogs: true
  resources:
    - groupVersion: v1
      apiResources:
        - pods
        - services
        - configmaps
        - persistentvolumes
        - persistentvolumeclaims
        - secrets
        - events
    - groupVersion: batch/v1
      apiResources:
        - jobs
        - cronjobs
    - groupVersion: apps/v1
      apiResources:
        - deployments
        - replicasets
        - daemonsets
    - groupVersion: nvidia.com/v1alpha1
      apiResources:
        - nvidiadrivers
)yaml";

}  // namespace vusk::support
